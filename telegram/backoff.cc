#include "telegram/backoff.h"

#include <algorithm>

namespace quotebot::telegram {

std::chrono::milliseconds Backoff::NextDelay() {
  int n = failures_++;
  if (n == 0) return std::chrono::milliseconds(0);
  // 100 ms << (n - 1), with the shift bounded before it could overflow.
  int shift = std::min(n - 1, 16);
  return std::min(kMax, kInitial * (int64_t{1} << shift));
}

}  // namespace quotebot::telegram
