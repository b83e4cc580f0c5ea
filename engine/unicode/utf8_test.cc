/*
 * Tests that encoding and decoding undo each other for every Unicode scalar value, then that
 * malformed bytes and unencodable values both end up as U+FFFD.
 */
#include "engine/unicode/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace trovix::unicode {
namespace {

// The string must not be empty, because DecodeRune reads the first byte unconditionally.
Rune Decode(const std::string& s) {
  return DecodeRune(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

TEST(Utf8Test, EveryScalarValueRoundTrips) {
  for (char32_t c = 0; c <= kMaxCodePoint; ++c) {
    // Surrogates are encoded as U+FFFD, so they could not round-trip.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    unsigned char buf[4];
    const uint32_t n = EncodeRune(c, buf);
    ASSERT_EQ(n, RuneLength(c)) << std::hex << uint32_t{c};
    const Rune r = DecodeRune(buf, n);
    ASSERT_EQ(r.code_point, c);
    ASSERT_EQ(r.width, n);
    ASSERT_TRUE(IsValid(r)) << std::hex << uint32_t{c};
    // Any shorter view of the same bytes is a truncated sequence.
    if (n > 1) {
      // For example, U+20AC is E2 82 AC; given just E2 82, the decoder must take one byte.
      ASSERT_EQ(DecodeRune(buf, n - 1).width, 1u) << std::hex << uint32_t{c};
    }
  }
}

TEST(Utf8Test, InvalidSequencesTakeOneByte) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Several rows sit just past a limit on the second byte: ED A0 would begin U+D800, and F4 90
  // would begin U+110000.
  const Case kCases[] = {
      {"lone continuation", "\x80"},
      {"overlong two bytes", "\xC0\x80"},
      {"overlong C1", "\xC1\xBF"},
      {"overlong three bytes", "\xE0\x80\xAF"},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF"},
      {"surrogate", "\xED\xA0\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"F5 lead", "\xF5\x80\x80\x80"},
      {"FF", "\xFF"},
      {"truncated three", "\xE2\x82"},
      {"truncated four", "\xF0\x9F\x98"},
      {"bad second byte", "\xC3\x28"},
      {"bad third byte", "\xE2\x82\x28"},
      {"bad fourth byte", "\xF0\x9F\x98\x28"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    const Rune r = Decode(k.bytes);
    EXPECT_EQ(r.code_point, kReplacementCharacter);
    // Taking one byte lets the next call start at the following byte: after C3 fails, 28 still
    // decodes as an opening parenthesis.
    EXPECT_EQ(r.width, 1u);
    EXPECT_FALSE(IsValid(r));
  }
}

TEST(Utf8Test, InvalidCodePointsEncodeAsReplacement) {
  // Both ends of the surrogate range and the first value above kMaxCodePoint.
  for (char32_t c : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    unsigned char buf[4];
    ASSERT_EQ(EncodeRune(c, buf), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "\xEF\xBF\xBD");
    EXPECT_EQ(RuneLength(c), 3u);
  }
}

}  // namespace
}  // namespace trovix::unicode
