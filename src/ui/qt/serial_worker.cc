/*
 * Runs posted tasks one at a time, in posting order, on a single named thread that the constructor
 * starts. Post and Stop pass work and the stop flag to Run under lock_ and wake_, and Run empties
 * the queue before it returns, so every task that Post accepted still runs.
 */
#include "ui/qt/serial_worker.h"

#include <pthread.h>

#include <cstdio>
#include <exception>

namespace ruda::ui {

SerialWorker::SerialWorker(std::string name) : name_(std::move(name)) {
  thread_ = std::thread([this] { Run(); });
}

SerialWorker::~SerialWorker() { Stop(); }

bool SerialWorker::Post(std::function<void()> task) {
  {
    std::lock_guard lock(lock_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void SerialWorker::Stop() {
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
  }
  wake_.notify_one();
  // The join is skipped when Stop runs on the worker's own thread, where joining itself could
  // never return.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool SerialWorker::Busy() const {
  std::lock_guard lock(lock_);
  return running_task_ || !tasks_.empty();
}

void SerialWorker::Run() {
  // A thread name is limited to 15 characters plus the terminator, so a longer name is cut short.
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(lock_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping, and everything queued has run
      task = std::move(tasks_.front());
      tasks_.pop_front();
      running_task_ = true;
    }
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "ruda: %s task failed: %s\n", name_.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "ruda: %s task failed\n", name_.c_str());
    }
    // Cleared under the lock only after the task, so Busy stays true from Post until the last task
    // has finished.
    std::lock_guard lock(lock_);
    running_task_ = false;
  }
}

}  // namespace ruda::ui
