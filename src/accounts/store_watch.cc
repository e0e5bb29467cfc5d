/*
 * Polls the account store file's stat identity on a timer thread and, when it has changed, applies
 * the accounts that left and arrived to the bot table. Run wakes every period or on Stop and calls
 * CheckNow. CheckNow collects departures and arrivals through store_.Follow, then, after Follow
 * returns, takes departed records offline, removes them and appends new ones, calling the hooks.
 */
#include "accounts/store_watch.h"

#include <sys/stat.h>

#include <exception>
#include <vector>

#include "log/run_log.h"

namespace ruda::accounts {

StoreWatch::StoreWatch(BotTable& table, AccountStore& store, log::RunLog* run_log,
                       StoreWatchHooks hooks)
    : table_(table), store_(store), run_log_(run_log), hooks_(std::move(hooks)) {}

StoreWatch::~StoreWatch() { Stop(); }

void StoreWatch::Start(std::chrono::milliseconds period) {
  std::lock_guard lock(lock_);
  // A second Start, or a Start after Stop, is ignored.
  if (stopping_ || thread_.joinable()) return;
  thread_ = std::thread([this, period] { Run(period); });
}

void StoreWatch::Stop() {
  // The thread is moved out under the lock but joined after releasing it, so Run can retake lock_,
  // see stopping_ and exit.
  std::thread thread;
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
}

void StoreWatch::Run(std::chrono::milliseconds period) {
  std::unique_lock lock(lock_);
  // The predicate makes wait_for return true only once stopping_ is set; a timeout runs one check
  // with lock_ released.
  while (!wake_.wait_for(lock, period, [this] { return stopping_; })) {
    lock.unlock();
    try {
      CheckNow();
    } catch (const std::exception& e) {
      if (run_log_ != nullptr)
        run_log_->Log({.event = "错误", .content = e.what(), .colour = log::kRed});
    } catch (...) {
    }
    lock.lock();
  }
}

StoreWatch::FileIdentity StoreWatch::Identify() const {
  struct stat info {};
  FileIdentity identity;
  if (::stat(store_.file().c_str(), &info) != 0) return identity;
  identity.exists = true;
  identity.inode = info.st_ino;
  identity.size = info.st_size;
  identity.change_ns = info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec;
  identity.modify_ns = info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
  return identity;
}

bool StoreWatch::CheckNow() {
  std::lock_guard check(check_lock_);
  const FileIdentity now = Identify();
  // seen_ is updated before Follow, so an unreadable file is logged once, not on every tick, until
  // it changes again.
  if (seen_valid_ && now == seen_) return false;
  seen_ = now;
  seen_valid_ = true;

  std::vector<BotPtr> leaving;
  std::vector<StoredAccount> came;
  const StoreResult result = store_.Follow(
      [&](const std::vector<StoredAccount>& gone, const std::vector<StoredAccount>& arrived) {
        for (const StoredAccount& account : gone) {
          if (BotPtr record = table_.FindByAppId(account.appid)) leaving.push_back(record);
        }
        came = arrived;
      });
  if (result == StoreResult::kUnreadable && run_log_ != nullptr) {
    // Once per change of the file: the identity above stays until it is written again.
    run_log_->Log({.event = "错误", .content = store_.FailureText(result), .colour = log::kRed});
  }
  // Table changes and connections happen outside the store's transaction: taking an account
  // offline closes its connection, and the hooks may make requests.
  for (const BotPtr& record : leaving) {
    record->online = 0;
    if (hooks_.leaving) hooks_.leaving(record);
    table_.RemoveById(record->id);
  }
  for (const StoredAccount& account : came) {
    auto record =
        std::make_shared<BotRecord>(account.appid, account.secret, account.domain, account.kind);
    // An AppID the table holds already keeps its record.
    if (table_.AppendIfAbsent(record) == 0) continue;
    if (hooks_.added) hooks_.added(record);
  }
  return true;
}

}  // namespace ruda::accounts
