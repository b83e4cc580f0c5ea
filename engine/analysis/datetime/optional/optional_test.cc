/*
 * Checks the parser through New() with a table of accepted and rejected texts, then with a date
 * too old for 64-bit nanoseconds, and finally through the registry, where several threads ask a
 * cache for it by name.
 */
#include "engine/analysis/datetime/optional/optional.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/registry/cache.h"

namespace trovix::analysis::datetime::optional {
namespace {

// Midnight UTC of that day in nanoseconds; the later constants and expected values are offsets
// from it, such as 37230 s = 10 h 20 min 30 s.
constexpr int64_t k20200102 = 1577923200000000000;
constexpr int64_t kSec = 1000000000;
// 2020-01-02T10:20:30Z
constexpr int64_t kMorning = k20200102 + 37230 * kSec;

TEST(DateTimeOptionalTest, WhatIsAndIsNotADate) {
  auto parser = New();
  struct Case {
    const char* text;
    std::optional<int64_t> nanos;  // nullopt: not a date
    int32_t offset = 0;
  };
  // The expected instant is in UTC while the offset is kept separately: 10:20:30.5+02:00 is
  // 08:20:30.5Z, hence minus 7200 s with offset 7200. 2020-02-29 lies 58 days after January 2: 29
  // to January 31, then 29 more.
  const Case cases[] = {
      {"2020-01-02", k20200102},
      {"2020-01-02T10:20:30.5+02:00", kMorning - 7200 * kSec + kSec / 2, 7200},
      {"2020-01-02T10:20:30Z", kMorning},
      {"2020-01-02T10:20:30-00:30", kMorning + 1800 * kSec, -1800},
      {"2020-01-02T10:20:30", kMorning},
      {"2020-01-02T10:20:30.000000001", kMorning + 1},
      {"2020-01-02 10:20:30", kMorning},
      {"2020-01-02 10:20:30.75", kMorning + 3 * kSec / 4},
      {"2020-02-29", k20200102 + 58 * 86400 * kSec},
      {"2020-1-2", std::nullopt},
      {"02/01/2020", std::nullopt},
      {"2020-01-02T10:20", std::nullopt},
      {"2020-02-30", std::nullopt},
      {"2021-02-29", std::nullopt},
      {"2020-01-02 ", std::nullopt},
      {"2020-01-02T24:00:00Z", std::nullopt},
      {"2020-01-02 10:20:30Z", std::nullopt},
      {"2020-01-02T10:20:30.Z", std::nullopt},
      {"2020-01-02T10:20:30.1234567890Z", std::nullopt},
      {"2020-01-02T10:20:30+2:00", std::nullopt},
      {"2019-03-04 en été", std::nullopt},
      {"Je pense, donc je suis", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parser->ParseDateTime(c.text);
    if (!c.nanos) {
      ASSERT_FALSE(t.ok());
      EXPECT_TRUE(t.status().Is(AnalysisError::kInvalidDateTime));
      continue;
    }
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->UnixNanos(), c.nanos);
    EXPECT_EQ(t->utc_offset_seconds, c.offset);
  }
}

TEST(DateTimeOptionalTest, DatesOutsideTheNanosecondRangeAreStillDates) {
  // The day is 135140 days before 1970, about 1.17e19 ns, which exceeds what int64_t holds, while
  // the count in seconds still fits.
  auto t = New()->ParseDateTime("1600-01-01");
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->UnixNanos().has_value());
  EXPECT_EQ(t->seconds, -11676096000);
}

TEST(DateTimeOptionalTest, RegisteredAndSharedThroughTheCache) {
  RegisterDateTimeParsers();
  RegisterDateTimeParsers();  // idempotent
  registry::Cache cache;
  std::vector<std::shared_ptr<const analysis::DateTimeParser>> got(4);
  std::vector<std::thread> threads;
  for (auto& slot : got) {
    // Each thread writes only its own slot, so the vector needs no lock; the joins come before the
    // first read.
    threads.emplace_back([&cache, &slot] {
      auto p = cache.DateTimeParserNamed(Name);
      // A failed lookup leaves the slot null, which the comparisons after the joins report.
      if (p.ok()) slot = *p;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  // Compares pointers, not behaviour: the cache has to hand every thread the same instance.
  for (const auto& p : got) EXPECT_EQ(p, got[0]);
  EXPECT_TRUE(got[0]->ParseDateTime("2020-01-02").ok());
}

}  // namespace
}  // namespace trovix::analysis::datetime::optional
