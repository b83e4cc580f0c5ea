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
// A worker that cannot be started costs no work: what it would have run is
// left to the workers there are, or to the waiter.
//
// Threads: every operation of an Executor is thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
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
  // Starts a thread that runs `body`; throws std::system_error (or
  // std::bad_alloc) when it cannot.
  using StartThread = std::function<std::thread(std::function<void()> body)>;

  // An executor whose work runs on at most `parallelism` threads at once,
  // the waiting thread included: parallelism - 1 workers (at least 0).
  explicit Executor(int parallelism);
  // The same, its workers started by `start_thread` (null: std::thread), so
  // that a test can make a start fail. `start_thread` is called with the
  // executor's lock held and must not call into the executor.
  Executor(int parallelism, StartThread start_thread);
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
  // that are free, at most `max_threads` threads in all (this one
  // included), and returns when every call has ended. The threads take the
  // indices in ascending order from one shared counter, so a thread that is
  // done with a call takes the next one left, whoever began the others.
  // Calls run in order on this thread when there are no workers (or
  // max_threads <= 1); this thread never waits for a call that no worker
  // has begun, nor for a worker that could not be started.
  //
  // When a call throws, no call begins after it (those running end), and
  // its exception (the first, when several throw) is rethrown here once
  // every call has ended. Throws std::bad_alloc (before any call) when
  // memory runs out.
  template <class Body>
  void ParallelFor(size_t n, const Body& body,
                   size_t max_threads = std::numeric_limits<size_t>::max()) {
    const size_t threads = std::min({n, static_cast<size_t>(parallelism_),
                                     std::max<size_t>(1, max_threads)});
    if (threads <= 1) {
      for (size_t i = 0; i < n; ++i) body(i);
      return;
    }
    const size_t helpers = threads - 1;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    // Written once, by the call that failed first; read here after every
    // helper has been waited for (its end is released by the job's state).
    std::exception_ptr failure;
    auto take_calls = [&]() noexcept {
      while (!failed.load(std::memory_order_relaxed)) {
        const size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= n) return;
        try {
          body(i);
        } catch (...) {
          if (!failed.exchange(true, std::memory_order_relaxed)) {
            failure = std::current_exception();
          }
        }
      }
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
    if (failure) std::rethrow_exception(failure);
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
  const StartThread start_thread_;  // null: std::thread

  mutable Mutex mu_;
  CondVar work_cv_;  // signalled when work is queued or the executor stops
  std::deque<Job*> queue_ GUARDED_BY(mu_);
  std::vector<std::thread> workers_ GUARDED_BY(mu_);
  int idle_ GUARDED_BY(mu_) = 0;  // workers parked for work
  bool stopping_ GUARDED_BY(mu_) = false;

  std::atomic<uint64_t> worker_jobs_{0};
};

}  // namespace trovix::sync
