// The engine's threads for background and parallel work.
//
// One Executor per process (Shared) is sized from the CPUs the process may
// run on (sched_getaffinity, so `taskset` and container limits count, not
// the machine's cores): it has one worker fewer than that, the thread that
// waits for the work being the last. Workers are started on first need and
// park while there is nothing to do; they never spin for work.
//
// A Job is handed to a worker with Submit and waited for with Wait. A job
// no worker has taken yet is run by the thread that waits for it, so a
// waiter never waits for a worker to wake up or for one that is busy with
// other work, and with a single CPU (no workers) every job runs on the
// thread that needs it: nothing it waits for competes with it for the CPU.
//
// Threads: every operation of an Executor is thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "engine/sync/mutex.h"
#include "engine/sync/progress.h"
#include "engine/sync/thread_annotations.h"

namespace trovix::sync {

// The number of CPUs this process may run on now (at least 1).
int UsableCpus();

class Executor;

// One piece of work, run once per Submit: by a worker, or by the thread
// that waits for it. Not copyable; it must stay alive until Wait has
// returned, and may be submitted again after that.
class Job {
 public:
  Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Returns once the job has run, its effects visible; runs it on this
  // thread when no worker has taken it. Returns at once for a job that was
  // never submitted (or whose Submit answered false). Several threads may
  // wait for one job.
  void Wait();
  // Whether the job has run (after a Submit that answered true).
  bool done() const { return state_.load(std::memory_order_acquire) == kDone; }

 protected:
  virtual ~Job() = default;
  // The work. Must not throw.
  virtual void Run() noexcept = 0;

 private:
  friend class Executor;
  enum : uint32_t { kIdle, kQueued, kRunning, kDone };
  // Runs the job on this thread and marks it done. Requires: the job is
  // kRunning and this thread took it.
  void RunHere();

  Executor* owner_ = nullptr;
  std::atomic<uint32_t> state_{kIdle};
  Activity runner_;        // the thread running the job is on a CPU
  bool detached_ = false;  // owned by the executor (Detach)
};

// A Job that calls `fn()`.
template <class F>
class FunctionJob final : public Job {
 public:
  explicit FunctionJob(F fn) : fn_(std::move(fn)) {}
  ~FunctionJob() override = default;

 private:
  void Run() noexcept override { fn_(); }
  F fn_;
};

class Executor {
 public:
  // An executor whose work runs on at most `parallelism` threads at once,
  // the waiting thread included: parallelism - 1 workers (at least 0).
  explicit Executor(int parallelism);
  // Runs what is still queued, then stops the workers. Requires: no thread
  // waits for one of its jobs any more.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // The process's executor, sized from UsableCpus() when first asked for;
  // never destroyed.
  static Executor& Shared();

  int parallelism() const { return parallelism_; }

  // Queues `job` for a worker and answers true; answers false, leaving the
  // job untouched, when there are no workers or none could be started: the
  // caller then does the work itself (or goes without it). Requires: `job`
  // is not queued or running.
  bool Submit(Job* job) EXCLUDES(mu_);

  // Runs `fn()` on a worker, some time later, with nobody waiting for it;
  // false (and `fn` not run) when there is no worker to run it. For work
  // that only helps (faulting pages in ahead), which the caller otherwise
  // skips. `fn` must not throw; the executor's destructor runs what is left.
  template <class F>
  bool Detach(F fn) {
    if (parallelism_ <= 1) return false;
    auto* job = new (std::nothrow) FunctionJob<F>(std::move(fn));
    if (job == nullptr) return false;
    job->detached_ = true;
    if (Submit(job)) return true;
    delete job;
    return false;
  }

  // Runs body(i) for every i in [0, n), on this thread and on the workers
  // that are free, and returns when every call has ended. Calls run in
  // order on this thread when there are no workers; this thread never
  // waits for a call that no worker has begun. `body` must not throw.
  // Throws std::bad_alloc (before any call) when memory runs out.
  template <class Body>
  void ParallelFor(size_t n, const Body& body) {
    const size_t helpers =
        n == 0 ? 0 : std::min<size_t>(n - 1, parallelism_ - 1);
    if (helpers == 0) {
      for (size_t i = 0; i < n; ++i) body(i);
      return;
    }
    std::atomic<size_t> next{0};
    auto take_calls = [&] {
      for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;)
        body(i);
    };
    struct Helper final : Job {
      const decltype(take_calls)* calls = nullptr;
      void Run() noexcept override { (*calls)(); }
    };
    std::unique_ptr<Helper[]> parts(new Helper[helpers]);
    for (size_t h = 0; h < helpers; ++h) {
      parts[h].calls = &take_calls;
      if (!Submit(&parts[h])) break;  // the rest is left to this thread
    }
    take_calls();
    // A helper no worker has begun is taken back and finds nothing left.
    for (size_t h = 0; h < helpers; ++h) parts[h].Wait();
  }

  // How many jobs workers have run (not counting those their waiters ran):
  // for tests and measurements.
  uint64_t worker_jobs() const {
    return worker_jobs_.load(std::memory_order_relaxed);
  }
  // Workers started so far.
  int workers_started() const EXCLUDES(mu_);

 private:
  friend class Job;
  // Takes `job` back from the queue; false when a worker took it already.
  bool Reclaim(Job* job) EXCLUDES(mu_);
  void WorkerLoop() EXCLUDES(mu_);

  // Set at construction.
  const int parallelism_;

  mutable Mutex mu_;
  CondVar work_cv_;  // signalled when work is queued or the executor stops
  std::deque<Job*> queue_ GUARDED_BY(mu_);
  std::vector<std::thread> workers_ GUARDED_BY(mu_);
  int idle_ GUARDED_BY(mu_) = 0;  // workers parked for work
  bool stopping_ GUARDED_BY(mu_) = false;

  std::atomic<uint64_t> worker_jobs_{0};
};

}  // namespace trovix::sync
