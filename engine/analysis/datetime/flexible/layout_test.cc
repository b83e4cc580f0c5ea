/*
 * Tests layouts on whole texts, the limits of UnixNanos and the calendar arithmetic below them.
 * The tables compare nanoseconds since the epoch, with nullopt as the expected failure; the last
 * test checks the day count and the validity of days against each other.
 */
#include "engine/analysis/datetime/flexible/layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace trovix::analysis::datetime::flexible {
namespace {

// Returns nullopt both when the text does not match and when the instant does not fit in 64 bits,
// so a caller that must tell these apart has to check Parse itself.
std::optional<int64_t> NanosOf(const Layout& layout, std::string_view text) {
  auto t = layout.Parse(text);
  if (!t) return std::nullopt;
  return t->UnixNanos();
}

TEST(LayoutTest, ParsesWholeTextsOfEachElement) {
  const Layout zoned("YYYY-MM-DDThh:mm:ss.fZ");
  const Layout plain("YYYY-MM-DD hh:mm:ss");
  const Layout date("YYYY-MM-DD");
  struct Case {
    const char* text;
    const Layout* layout;
    std::optional<int64_t> nanos;
  };
  // The years here all fit in 64-bit nanoseconds, so nullopt means that the text was rejected. An
  // eastern offset makes the instant earlier, a western one later: -01:30 adds 5400 seconds to the
  // UTC reading.
  const Case cases[] = {
      {"2020-01-02", &date, 1577923200000000000},
      {"1970-01-01", &date, 0},
      {"1969-12-31", &date, -86400000000000},
      {"2020-02-29", &date, 1582934400000000000},  // leap year
      {"2000-02-29", &date, 951782400000000000},   // divisible by 400
      {"1900-02-29", &date, std::nullopt},         // divisible by 100 only
      {"2019-02-29", &date, std::nullopt},
      {"2020-02-30", &date, std::nullopt},
      {"2020-04-31", &date, std::nullopt},
      {"2020-13-01", &date, std::nullopt},
      {"2020-00-10", &date, std::nullopt},
      {"2020-01-00", &date, std::nullopt},
      {"2020-1-2", &date, std::nullopt},
      {"02/01/2020", &date, std::nullopt},
      {"2020-01-02 ", &date, std::nullopt},
      {" 2020-01-02", &date, std::nullopt},
      {"2020-01-0a", &date, std::nullopt},
      {"", &date, std::nullopt},
      {"2020-01-02 10:20:30", &plain, 1577960430000000000},
      {"2020-01-02 23:59:59", &plain, 1577923200000000000 + 86399000000000},
      {"2020-01-02 24:00:00", &plain, std::nullopt},
      {"2020-01-02 10:60:00", &plain, std::nullopt},
      {"2020-01-02 10:20:60", &plain, std::nullopt},
      {"2020-01-02  10:20:30", &plain, std::nullopt},
      // A fraction after the seconds is read even when the pattern has none.
      {"2020-01-02 10:20:30.25", &plain, 1577960430250000000},
      {"2020-01-02 10:20:30.", &plain, std::nullopt},
      {"2020-01-02T10:20:30.5+02:00", &zoned, 1577953230500000000},
      {"2020-01-02T10:20:30Z", &zoned, 1577960430000000000},
      {"2020-01-02T10:20:30.123456789Z", &zoned, 1577960430123456789},
      {"2020-01-02T10:20:30.1234567891Z", &zoned, std::nullopt},
      {"2020-01-02T10:20:30-01:30", &zoned,
       1577960430000000000 + 5400000000000},
      {"2020-01-02T10:20:30+24:00", &zoned, std::nullopt},
      {"2020-01-02T10:20:30+02:60", &zoned, std::nullopt},
      {"2020-01-02T10:20:30+0200", &zoned, std::nullopt},
      {"2020-01-02T10:20:30", &zoned, std::nullopt},
      {"2020-01-02t10:20:30Z", &zoned, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.layout->pattern() << " / " << c.text);
    EXPECT_EQ(NanosOf(*c.layout, c.text), c.nanos);
  }
}

TEST(LayoutTest, KeepsZoneOffsetAndFraction) {
  auto t =
      Layout("YYYY-MM-DDThh:mm:ss.fZ").Parse("2020-01-02T10:20:30.5-05:45");
  ASSERT_TRUE(t.has_value());
  // The sign applies to hours and minutes together: -05:45 is -20700 seconds, not -5 hours plus 45
  // minutes.
  EXPECT_EQ(t->utc_offset_seconds, -(5 * 3600 + 45 * 60));
  EXPECT_EQ(t->nanos, 500000000);
}

TEST(LayoutTest, UnixNanosCoversExactlyTheSigned64BitRange) {
  const Layout zoned("YYYY-MM-DDThh:mm:ss.fZ");
  struct Case {
    const char* text;
    std::optional<int64_t> nanos;
  };
  // The texts come in pairs one nanosecond apart at both ends. The minimum is second -9223372037
  // plus 145224192 nanoseconds; that whole second alone is below the range, so UnixNanos must work
  // from the next second up and subtract the rest.
  const Case cases[] = {
      {"1677-09-21T00:12:43.145224192Z", std::numeric_limits<int64_t>::min()},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"2262-04-11T23:47:16.854775807Z", std::numeric_limits<int64_t>::max()},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"1600-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = zoned.Parse(c.text);
    // Without this check a text that failed to parse could pass for one that is merely out of
    // range.
    ASSERT_TRUE(t.has_value());  // every one of them is a date
    EXPECT_EQ(t->UnixNanos(), c.nanos);
  }
}

TEST(LayoutTest, CivilDaysAgreeWithDayCountsAcrossCenturies) {
  // Walking day by day from 0000-03-01 to 9999-12-31 must advance the day
  // count by exactly one each time, and only real dates are valid.
  int64_t expected = DaysFromCivil(0, 3, 1);
  for (int64_t y = 0; y <= 9999; ++y) {
    for (unsigned m = 1; m <= 12; ++m) {
      // The count starts at 1 March of year 0, so the two months before it are left out.
      if (y == 0 && m < 3) continue;
      for (unsigned d = 1; d <= 31; ++d) {
        // Tests both functions at once: if 30 February were let through, it would take the count
        // of 1 March, and the real 1 March would then be one behind. A real day wrongly refused
        // would leave a gap.
        if (!IsValidDay(y, m, d)) continue;
        ASSERT_EQ(DaysFromCivil(y, m, d), expected)
            << y << "-" << m << "-" << d;
        ++expected;
      }
    }
  }
  // The walk proves only the steps between days; this fixes the origin, without which a constant
  // shift would go unseen.
  EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
}

}  // namespace
}  // namespace trovix::analysis::datetime::flexible
