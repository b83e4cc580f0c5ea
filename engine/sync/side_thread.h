// A thread that runs one task at a time for the thread that posts it, which
// goes on with work of its own and then waits for the task to end. Both
// sides spin for a while before they park, since the tasks it is made for
// take microseconds and come microseconds apart while there is work, and a
// system call per task would cost as much as the task.
#pragma once

#include <chrono>
#include <cstddef>
#include <system_error>
#include <thread>

#include "engine/sync/progress.h"

namespace trovix::sync {

class SideThread {
 public:
  SideThread() = default;
  SideThread(const SideThread&) = delete;
  SideThread& operator=(const SideThread&) = delete;
  // Stops the thread, after the task posted last has ended.
  ~SideThread() {
    if (!thread_.joinable()) return;
    stop_ = true;
    posted_.Publish(++posted_count_);
    thread_.join();
  }

  // Starts the thread unless it runs already; false when no thread could be
  // had. Requires: no task pending.
  bool Start() {
    if (thread_.joinable()) return true;
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Runs `task(arg)` on the thread. Requires: Start answered true, and Wait
  // returned since the last Post. `task` must not throw.
  void Post(void (*task)(void*), void* arg) {
    task_ = task;
    arg_ = arg;
    posted_.Publish(++posted_count_);
  }

  // Returns once the task posted last has ended; its effects are visible.
  void Wait() { finished_.WaitFor(posted_count_, kSpin); }

 private:
  // How long either side spins before it parks.
  static constexpr std::chrono::microseconds kSpin{200};

  void Loop() {
    for (size_t n = 1;; ++n) {
      posted_.WaitFor(n, kSpin);
      if (stop_) return;
      task_(arg_);
      finished_.Publish(n);
    }
  }

  // Written by the posting side before it publishes `posted_`, read by the
  // thread after it sees the count: the count orders them.
  void (*task_)(void*) = nullptr;
  void* arg_ = nullptr;
  bool stop_ = false;
  size_t posted_count_ = 0;  // the posting side's own
  Progress posted_;
  Progress finished_;
  std::thread thread_;
};

}  // namespace trovix::sync
