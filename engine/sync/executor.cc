#include "engine/sync/executor.h"

#include <sched.h>

#include <system_error>

namespace trovix::sync {

int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

bool Parallel() {
  static const bool parallel = Executor::Shared().parallelism() > 1;
  return parallel;
}

void Job::RunHere() {
  runner_.set_running(true);
  Run();
  runner_.set_running(false);
  // The waiter may return and free the job as soon as it sees kDone; the
  // wake-up that follows only names the address to the kernel and reads
  // nothing of the job.
  state_.store(kDone, std::memory_order_release);
  state_.notify_all();
}

void Job::Wait() {
  uint32_t s = state_.load(std::memory_order_acquire);
  if (s == kIdle || s == kDone) return;
  if (s == kQueued && owner_->Reclaim(this)) {
    RunHere();
    return;
  }
  // Another thread runs it: spin while that thread is on a CPU, then park.
  if (SpinWhile([this] { return done(); }, [this] { return runner_.running(); },
                kMaxSpin)) {
    return;
  }
  while ((s = state_.load(std::memory_order_acquire)) != kDone) {
    state_.wait(s, std::memory_order_acquire);
  }
}

Executor::Executor(int parallelism) : Executor(parallelism, nullptr) {}

Executor::Executor(int parallelism, StartThread start_thread)
    : parallelism_(std::max(1, parallelism)),
      start_thread_(std::move(start_thread)) {}

Executor::~Executor() {
  std::vector<std::thread> workers;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    workers.swap(workers_);
  }
  work_cv_.NotifyAll();
  // Workers drain the queue before they end.
  for (std::thread& t : workers) t.join();
}

Executor& Executor::Shared() {
  static Executor* const shared = new Executor(UsableCpus());
  return *shared;
}

int Executor::workers_started() const {
  MutexLock lock(mu_);
  return static_cast<int>(workers_.size());
}

bool Executor::Submit(Job* job) {
  if (parallelism_ <= 1) return false;
  bool wake = false;
  {
    MutexLock lock(mu_);
    if (stopping_) return false;
    // A parked worker counts as free only while fewer jobs wait than
    // workers are parked: one that has been woken stays counted as parked
    // until it has the lock again, and is spoken for by a job queued before.
    if (idle_ <= static_cast<int>(queue_.size()) &&
        static_cast<int>(workers_.size()) < parallelism_ - 1) {
      // Every worker is busy or spoken for, and there is room for one more.
      try {
        // Room first: a thread that started could not be dropped unjoined.
        workers_.reserve(static_cast<size_t>(parallelism_ - 1));
        auto loop = [this] { WorkerLoop(); };
        workers_.push_back(start_thread_ ? start_thread_(loop)
                                         : std::thread(loop));
      } catch (const std::system_error&) {
        if (workers_.empty()) return false;  // the caller does the work
      } catch (const std::bad_alloc&) {
        if (workers_.empty()) return false;
      }
    }
    job->owner_ = this;
    job->state_.store(Job::kQueued, std::memory_order_release);
    queue_.push_back(job);
    wake = idle_ > 0;
  }
  if (wake) work_cv_.NotifyOne();
  return true;
}

bool Executor::Reclaim(Job* job) {
  MutexLock lock(mu_);
  // The job was queued last among those still waiting more often than not
  // (its submitter waits for it at once), so the search starts at the back.
  for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
    if (*it != job) continue;
    queue_.erase(std::next(it).base());
    job->state_.store(Job::kRunning, std::memory_order_relaxed);
    return true;
  }
  return false;
}

void Executor::WorkerLoop() {
  while (true) {
    Job* job;
    {
      MutexLock lock(mu_);
      while (queue_.empty() && !stopping_) {
        ++idle_;
        work_cv_.Wait(lock);
        --idle_;
      }
      if (queue_.empty()) return;  // stopping, and nothing left to run
      job = queue_.front();
      queue_.pop_front();
      job->runner_.set_running(true);
      job->state_.store(Job::kRunning, std::memory_order_relaxed);
    }
    worker_jobs_.fetch_add(1, std::memory_order_relaxed);
    if (job->detached_) {
      job->Run();
      delete job;
    } else {
      job->RunHere();
    }
  }
}

}  // namespace trovix::sync
