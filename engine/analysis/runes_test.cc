/*
 * Runs the encoder over buffers that fit, fall short or are empty, checking both the bytes and
 * which storage holds them.
 */
#include "engine/analysis/runes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trovix::analysis {
namespace {

TEST(BuildTermFromRunesOptimisticTest, WritesInPlaceOrSpills) {
  struct Case {
    const char* name;
    size_t buf_size;
    std::u32string runes;
    std::string want;
    bool in_buf;
  };
  // "été" takes 5 bytes. With 4, the first two runes fill 3 and the last needs 2 more, so the
  // encoding moves to a spill of 12 bytes.
  const std::vector<Case> cases = {
      {"fits exactly", 5, U"été", "été", true},
      {"empty", 0, U"", "", true},
      {"last rune does not fit", 4, U"été", "été", false},
      {"nothing fits", 0, U"a", "a", false},
      {"four-byte rune", 4, U"\U0001F600", "\xF0\x9F\x98\x80", true},
      {"surrogate becomes U+FFFD", 8, std::u32string{0xD800, U'x'},
       "\xEF\xBF\xBDx", true},
      {"beyond U+10FFFF becomes U+FFFD", 8, std::u32string{0x110000},
       "\xEF\xBF\xBD", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buf(c.buf_size, '?');
    std::string spill;
    std::span<char> out = BuildTermFromRunesOptimistic(buf, c.runes, spill);
    EXPECT_EQ(std::string(out.data(), out.size()), c.want);
    // The text is the same either way, so only the data pointer shows whether the result was
    // written in place.
    if (c.in_buf) {
      EXPECT_EQ(out.data(), buf.data());
      EXPECT_TRUE(spill.empty());
    } else {
      EXPECT_EQ(out.data(), spill.data());
      EXPECT_EQ(spill.size(), 4 * c.runes.size());
    }
  }
}

}  // namespace
}  // namespace trovix::analysis
