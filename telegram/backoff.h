// The pause between failed polls: none before the first retry, then
// exponential from kInitial, doubling up to kMax, back to none after a
// success. A dead network thus costs a few requests and log lines per
// second at most, never a busy loop.
//
// One thread at a time.
#pragma once

#include <chrono>

namespace quotebot::telegram {

class Backoff {
 public:
  static constexpr std::chrono::milliseconds kInitial{100};
  static constexpr std::chrono::milliseconds kMax{5000};

  // The pause to make before the next attempt, after one more failure.
  std::chrono::milliseconds NextDelay();

  // After a success: the next failure is retried at once again.
  void Reset() { failures_ = 0; }

 private:
  int failures_ = 0;
};

}  // namespace quotebot::telegram
