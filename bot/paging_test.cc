/*
 * Tests reading and making offsets separately from tables, then together by walking through whole
 * result lists.
 */
#include "bot/paging.h"

#include <gtest/gtest.h>

namespace quotebot {
namespace {

// The 20-digit offset is 2^64 + 10, which would pass for 10 if the number were allowed to wrap
// around.
TEST(PagingTest, PageStart) {
  struct Case {
    const char* offset;
    int max_results;
    size_t start;
  } cases[] = {
      {"", 30, 0},
      {"p10", 30, 10},
      {"p20", 30, 20},
      {"p40", 50, 40},
      // Past the results allowed, or not a page's start.
      {"p30", 30, 0},
      {"p50", 50, 0},
      {"p15", 30, 0},
      {"p0", 30, 0},
      // Not ours.
      {"p010", 30, 0},
      {"p-10", 30, 0},
      {"p+10", 30, 0},
      {"P10", 30, 0},
      {"10", 30, 0},
      {"p", 30, 0},
      {"p10 ", 30, 0},
      {"p1000", 50, 0},
      {"p18446744073709551626", 50, 0},
      {"x", 30, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(PageStart(c.offset, c.max_results), c.start);
  }
}

// The edge is a page that is exactly full: 10 found leaves no next page, 11 found does.
TEST(PagingTest, NextPageOffset) {
  struct Case {
    size_t start, found;
    int max_results;
    const char* next;
  } cases[] = {
      {0, 5, 30, ""},      {0, 10, 30, ""},     {0, 11, 30, "p10"},
      {0, 25, 30, "p10"},  {10, 25, 30, "p20"}, {20, 25, 30, ""},
      {0, 30, 30, "p10"},  {20, 30, 30, ""},    {40, 50, 50, ""},
      {30, 50, 50, "p40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " of " << c.found);
    EXPECT_EQ(NextPageOffset(c.start, c.found, c.max_results), c.next);
  }
}

TEST(PagingTest, EveryOffsetMadeIsReadBack) {
  for (int max = 10; max <= 50; ++max) {
    for (size_t found = 1; found <= static_cast<size_t>(max); ++found) {
      std::string offset;
      size_t start = 0, pages = 0;
      // Feeds each offset back as Telegram would. The loop ends only if offsets are read back
      // correctly, since one taken as foreign would restart at 0.
      do {
        start = PageStart(offset, max);
        offset = NextPageOffset(start, found, max);
        ASSERT_LE(offset.size(), 64u);
        ++pages;
      } while (!offset.empty());
      // Rounds up: 25 found take (25 + 9) / 10 = 3 pages, the last starting at 20 and reaching
      // past the 25th result.
      EXPECT_EQ(pages, (found + 9) / 10) << max << " " << found;
      EXPECT_GE(start + 10, found);
    }
  }
}

}  // namespace
}  // namespace quotebot
