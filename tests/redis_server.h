#pragma once

// A real redis-server for one test: started on a free loopback port with its files in a
// temporary directory (append-only file on, so a restart keeps what was written), stopped by the
// destructor. Tests skip themselves when Debian's redis-server is not installed.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bus/redis.h"
#include "free_port.h"
#include "temp_dir.h"

extern char** environ;

namespace ruda::test_support {

inline constexpr const char* kRedisServer = "/usr/bin/redis-server";

inline bool RedisAvailable() { return ::access(kRedisServer, X_OK) == 0; }

class RedisServer {
 public:
  RedisServer() : port_(FreePort()) { Start(); }
  ~RedisServer() { Stop(); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts it (again, on the same port and files); true once it answers PING.
  bool Start() {
    if (pid_ > 0) return true;
    std::vector<std::string> args = {kRedisServer,
                                     "--port",
                                     std::to_string(port_),
                                     "--bind",
                                     "127.0.0.1",
                                     "--dir",
                                     dir_.path().string(),
                                     "--appendonly",
                                     "yes",
                                     "--save",
                                     "",
                                     "--daemonize",
                                     "no",
                                     "--logfile",
                                     (dir_.path() / "log").string()};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, kRedisServer, nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return false;
    }
    for (int i = 0; i < 200; ++i) {
      bus::Connection connection(address(), std::chrono::milliseconds(200));
      bus::Reply reply = connection.Command({"PING"});
      if (reply && bus::TextOf(reply.get()) == "PONG") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  // SIGTERM (Redis writes its files and ends) and waits; a frozen one is woken for it.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // A Redis that hangs: connections are still taken (the kernel's backlog), nothing is answered.
  void Freeze() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  void Thaw() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  bus::Address address(std::string prefix = "ruda") const {
    return bus::Address{"127.0.0.1", port_, std::move(prefix)};
  }
  std::string url(const std::string& prefix = "ruda") const {
    return "redis://127.0.0.1:" + std::to_string(port_) + "/" + prefix;
  }

 private:
  TempDir dir_{"ruda_redis_"};
  std::uint16_t port_;
  pid_t pid_ = -1;
};

}  // namespace ruda::test_support
