// The date-time parser contract and the instant it produces.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/errors/result.h"
#include "engine/errors/status.h"

namespace trovix::analysis {

// A point in time with nanosecond resolution, together with the offset of
// the zone it was written in. Covers instants far outside the range of
// signed 64-bit nanoseconds since the epoch (a year 1600 date is
// representable here; whether a consumer accepts it is the consumer's call).
struct DateTime {
  // Whole seconds since 1970-01-01T00:00:00 UTC (negative before).
  int64_t seconds = 0;
  // Nanoseconds within the second, in [0, 999999999].
  int32_t nanos = 0;
  // Offset of the zone the instant was written in, in seconds east of UTC.
  int32_t utc_offset_seconds = 0;

  // Nanoseconds since 1970-01-01T00:00:00 UTC, or nullopt when that does not
  // fit in a signed 64-bit integer.
  std::optional<int64_t> UnixNanos() const;

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Recognises dates in text. Implementations are immutable and safe for
// concurrent use.
class DateTimeParser {
 public:
  virtual ~DateTimeParser() = default;
  // The instant `text` denotes, or an error; the parsers of this engine fail
  // with ErrInvalidDateTime() when no layout matches.
  virtual errors::Result<DateTime> ParseDateTime(
      std::string_view text) const = 0;
};

// Error codes of the analysis subsystem.
enum class AnalysisError : int {
  kInvalidDateTime = 1,
};
extern const errors::ErrorDomain kAnalysisErrorDomain;
inline errors::Coded ToCoded(AnalysisError e) {
  return {&kAnalysisErrorDomain, static_cast<int>(e)};
}

// "unable to parse datetime with any of the layouts", carrying
// AnalysisError::kInvalidDateTime (test with status.Is(...)).
errors::Status ErrInvalidDateTime();

}  // namespace trovix::analysis
