#pragma once

// One named thread that runs posted tasks in order, so the GUI thread never waits for the network
// or a plug-in: the desktop front end runs plug-in commands on one and account actions on another.
// A task reports back by posting to the GUI thread itself.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ruda::ui {

class SerialWorker {
 public:
  explicit SerialWorker(std::string name);
  ~SerialWorker();  // Stop()
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues a task. Any thread. False (and the task dropped) once Stop has begun.
  bool Post(std::function<void()> task);
  // Runs the tasks already queued, then ends the thread and joins it. Not from the worker itself.
  void Stop();
  // True while a task runs or waits (for tests and for greying out menus).
  bool Busy() const;

 private:
  void Run();

  const std::string name_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool running_task_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ruda::ui
