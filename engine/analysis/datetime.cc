#include "engine/analysis/datetime.h"

#include <limits>

namespace trovix::analysis {

const errors::ErrorDomain kAnalysisErrorDomain{"analysis"};

std::optional<int64_t> DateTime::UnixNanos() const {
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // seconds * 1e9 + nanos must stay within int64; nanos is in [0, 1e9).
  if (seconds > (kMax - nanos) / kNanosPerSecond) return std::nullopt;
  if (seconds < kMin / kNanosPerSecond) {
    // Below the smallest whole second only a partial second can still fit.
    if (seconds < kMin / kNanosPerSecond - 1) return std::nullopt;
    int64_t base = (seconds + 1) * kNanosPerSecond;  // fits
    int64_t rest = static_cast<int64_t>(nanos) - kNanosPerSecond;
    if (base < kMin - rest) return std::nullopt;
    return base + rest;
  }
  return seconds * kNanosPerSecond + nanos;
}

errors::Status ErrInvalidDateTime() {
  static const errors::Status* const kErr = new errors::Status(errors::WithCode(
      kAnalysisErrorDomain, static_cast<int>(AnalysisError::kInvalidDateTime),
      "unable to parse datetime with any of the layouts"));
  return *kErr;
}

}  // namespace trovix::analysis
