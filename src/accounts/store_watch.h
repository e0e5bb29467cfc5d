#pragma once

// Keeps a running host's bot table in step with main/user.json while other processes (the
// `ruda account` commands) change it: a cheap check of the file's identity (inode, size, change
// time) on a timer, and when it changed, one store transaction that reads what came and went
// since this process last saw the file. Accounts that left are taken offline and removed from the
// table; accounts that came are appended (no credential check: the command that added them made
// it) and then handed to `added` (token, bot information, login).
//
// Threads: one thread of its own between Start and Stop. The hooks run on it, outside every lock.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "accounts/account_store.h"
#include "accounts/bot_table.h"

namespace ruda::log {
class RunLog;
}

namespace ruda::accounts {

struct StoreWatchHooks {
  // A record that came with the file, right after its append.
  std::function<void(const BotPtr&)> added;
  // A record whose account left the file, before it leaves the table: take it offline.
  std::function<void(const BotPtr&)> leaving;
};

class StoreWatch {
 public:
  StoreWatch(BotTable& table, AccountStore& store, log::RunLog* run_log, StoreWatchHooks hooks);
  ~StoreWatch();  // Stop()
  StoreWatch(const StoreWatch&) = delete;
  StoreWatch& operator=(const StoreWatch&) = delete;

  // Starts the timer thread. Nothing after Stop. Any thread.
  void Start(std::chrono::milliseconds period);
  // Ends and joins the thread; for good. Any thread but the watch's own.
  void Stop();

  // One check now, on the calling thread (the timer's step). True when the file had changed.
  bool CheckNow();

 private:
  struct FileIdentity {
    bool exists = false;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t change_ns = 0;
    std::int64_t modify_ns = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  FileIdentity Identify() const;
  void Run(std::chrono::milliseconds period);

  BotTable& table_;
  AccountStore& store_;
  log::RunLog* run_log_;
  const StoreWatchHooks hooks_;

  std::mutex check_lock_;  // one check at a time; guards seen_
  FileIdentity seen_;
  bool seen_valid_ = false;

  std::mutex lock_;  // guards stopping_ and thread_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ruda::accounts
