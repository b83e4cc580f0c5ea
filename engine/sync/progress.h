// Spin-then-park waiting between two threads, for hand-overs that usually
// complete within microseconds and should then cost no system call.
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

// A count that one thread advances and one other thread waits on. The
// waiter spins for a while, then parks, telling the advancing side the count
// it waits for; the advancing side enters the kernel only to wake a parked
// waiter whose count has been reached, so advancing is a store and a load.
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

  // Returns once the count is at least `n`, spinning for at most `spin`
  // first. Only one thread waits.
  void WaitFor(size_t n, std::chrono::microseconds spin) {
    if (load() >= n) return;
    if (spin.count() > 0) {
      auto deadline = std::chrono::steady_clock::now() + spin;
      do {
        for (int i = 0; i < kSpinsPerClockCheck; ++i) {
          if (load() >= n) return;
          CpuRelax();
        }
      } while (std::chrono::steady_clock::now() < deadline);
    }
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

 private:
  static constexpr size_t kNobody = 0;  // waits are for counts of 1 or more
  // The spin reads the clock only every kSpinsPerClockCheck pauses.
  static constexpr int kSpinsPerClockCheck = 64;
  std::atomic<size_t> count_{0};
  std::atomic<size_t> wake_at_{kNobody};
  std::atomic<uint32_t> gate_{0};
};

}  // namespace trovix::sync
