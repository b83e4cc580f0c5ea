/*
 * Pins down when an instant converts to 64-bit nanoseconds, and how the invalid date-time error is
 * recognised by its code.
 */
#include "engine/analysis/datetime.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

namespace trovix::analysis {
namespace {

TEST(DateTimeTest, UnixNanosCoversExactlyTheSigned64BitRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* name;
    int64_t seconds;
    int32_t nanos;
    std::optional<int64_t> want;
  };
  // Nanos count forward from seconds even before the epoch, so -1 s plus 500'000'000 ns is
  // -500'000'000. Likewise the minimum is -9'223'372'037 s plus 145'224'192 ns, and one nanosecond
  // less no longer fits.
  const std::vector<Case> cases = {
      {"epoch", 0, 0, 0},
      {"half a second before the epoch", -1, 500'000'000, -500'000'000},
      {"latest instant", 9'223'372'036, 854'775'807, kMax},
      {"one nanosecond later", 9'223'372'036, 854'775'808, std::nullopt},
      {"one second later", 9'223'372'037, 0, std::nullopt},
      {"earliest instant", -9'223'372'037, 145'224'192, kMin},
      {"one nanosecond earlier", -9'223'372'037, 145'224'191, std::nullopt},
      {"one second earlier", -9'223'372'038, 999'999'999, std::nullopt},
      {"year 1600", -11'676'096'000, 0, std::nullopt},
      {"far future", std::numeric_limits<int64_t>::max(), 999'999'999,
       std::nullopt},
      {"far past", std::numeric_limits<int64_t>::min(), 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The non-zero offset shows that the zone does not shift the instant: the epoch case still
    // expects 0.
    DateTime t{
        .seconds = c.seconds, .nanos = c.nanos, .utc_offset_seconds = 3600};
    EXPECT_EQ(t.UnixNanos(), c.want);
  }
}

TEST(DateTimeTest, InvalidDateTimeCarriesItsCode) {
  errors::Status s = ErrInvalidDateTime();
  EXPECT_EQ(s.message(), "unable to parse datetime with any of the layouts");
  EXPECT_TRUE(s.Is(AnalysisError::kInvalidDateTime));
  // Wrapping must keep the code, whereas the same message in a fresh status must not match, so
  // callers cannot rely on the text.
  EXPECT_TRUE(errors::Wrap(s, "field: ").Is(AnalysisError::kInvalidDateTime));
  EXPECT_FALSE(errors::New(s.message()).Is(AnalysisError::kInvalidDateTime));
}

}  // namespace
}  // namespace trovix::analysis
