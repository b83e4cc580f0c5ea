// The engine's wait primitive: a count that one thread advances and other
// threads wait on.
//
// A wait spins only while spinning can pay: when the process may run on
// more than one CPU and the thread that will advance the count is known to
// be running (its Activity says so). Otherwise it parks at once (a futex),
// so a waiter never burns the CPU that the thread it waits for needs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace trovix::sync {

// Tells the core that this thread is spinning (a pause on x86).
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Whether the process may run on more than one CPU (sched_getaffinity, read
// once, when the shared executor is made: see executor.h). Waits spin only
// when it does.
bool Parallel();

// Whether a thread that others wait for is running: set by that thread
// while it works, cleared before it parks. A hint for waiters, never a
// condition of correctness.
class Activity {
 public:
  bool running() const { return running_.load(std::memory_order_relaxed); }
  void set_running(bool running) {
    running_.store(running, std::memory_order_relaxed);
  }

 private:
  std::atomic<bool> running_{false};
};

// How long a wait spins at most before it parks. Hand-overs between running
// threads complete within microseconds; past that the other side is stalled
// and a system call costs less than the spin.
inline constexpr std::chrono::microseconds kMaxSpin{50};

// Spins until `ready()`, for at most `budget` and only while `keep_going()`;
// true when ready. Reads the clock only every 64 pauses.
template <class Ready, class KeepGoing>
bool SpinWhile(Ready ready, KeepGoing keep_going,
               std::chrono::microseconds budget) {
  if (ready()) return true;
  if (budget.count() <= 0 || !Parallel()) return false;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  while (keep_going()) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      CpuRelax();
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return ready();
}

// A count that one thread advances and one other thread waits on. The
// advancing side enters the kernel only to wake a parked waiter whose count
// has been reached, so advancing is a store and a load.
class Progress {
 public:
  size_t load() const { return count_.load(std::memory_order_acquire); }

  // Sets the count to `n` (never lower than before). Only one thread calls
  // Publish.
  void Publish(size_t n) {
    count_.store(n, std::memory_order_seq_cst);
    size_t want = wake_at_.load(std::memory_order_seq_cst);
    if (want != kNobody && n >= want &&
        wake_at_.compare_exchange_strong(want, kNobody,
                                         std::memory_order_seq_cst)) {
      gate_.fetch_add(1, std::memory_order_seq_cst);
      gate_.notify_one();
    }
  }

  // Returns once the count is at least `n`. Spins first (for at most
  // kMaxSpin) only while `advancer`, the thread that publishes, is running
  // and the process may run on more than one CPU; a null `advancer` is never
  // known to run, so the wait parks at once. Only one thread waits.
  void WaitFor(size_t n, const Activity* advancer) {
    if (advancer != nullptr &&
        SpinWhile([&] { return load() >= n; },
                  [&] { return advancer->running(); }, kMaxSpin)) {
      return;
    }
    Park(n);
  }

 private:
  void Park(size_t n) {
    if (load() >= n) return;
    while (true) {
      // Announce the wait, then look again: either this load sees the
      // count, or Publish sees the announcement and bumps the gate, which
      // the wait below then does not sleep through.
      uint32_t gate = gate_.load(std::memory_order_seq_cst);
      wake_at_.store(n, std::memory_order_seq_cst);
      if (count_.load(std::memory_order_seq_cst) >= n) break;
      gate_.wait(gate, std::memory_order_seq_cst);
      if (load() >= n) break;
    }
    wake_at_.store(kNobody, std::memory_order_seq_cst);
  }

  static constexpr size_t kNobody = 0;  // waits are for counts of 1 or more
  std::atomic<size_t> count_{0};
  std::atomic<size_t> wake_at_{kNobody};
  std::atomic<uint32_t> gate_{0};
};

}  // namespace trovix::sync
