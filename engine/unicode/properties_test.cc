/*
 * Checks the character property lookups against live ICU calls. Two sweeps over U+0000 to U+10FFFF
 * compare the flags, the lower-case mapping and the Word_Break class; the word kinds and the
 * values past the range are checked on fixed samples.
 */
#include "engine/unicode/properties.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

namespace trovix::unicode {
namespace {

// The packed tables must reproduce ICU for every code point: a wrong block
// offset or a bad deduplication would show up as a handful of wrong entries.
TEST(CharTablesTest, AgreeWithIcuForEveryCodePoint) {
  int mismatches = 0;
  // Ten mismatches end the sweep, so one misplaced block can't flood the log with a failure for
  // each of its code points.
  for (UChar32 c = 0; c <= 0x10FFFF && mismatches < 10; ++c) {
    const CharProperties p = PropertiesOf(c);
    // WordBreakOf is compared here with p.word_break, not with ICU. WordBreakMatchesIcu does the
    // ICU half, and the two together cover the field.
    const bool ok =
        SimpleLowerCase(c) == static_cast<char32_t>(u_tolower(c)) &&
        p.extended_pictographic == static_cast<bool>(u_hasBinaryProperty(
                                       c, UCHAR_EXTENDED_PICTOGRAPHIC)) &&
        p.white_space ==
            static_cast<bool>(u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) &&
        IsWhiteSpace(c) == p.white_space &&
        IsExtendedPictographic(c) == p.extended_pictographic &&
        WordBreakOf(c) == p.word_break;
    if (!ok) {
      ADD_FAILURE() << "code point U+" << std::hex << c;
      ++mismatches;
    }
  }
}

TEST(CharTablesTest, WordBreakMatchesIcu) {
  struct Case {
    int32_t icu;
    WordBreak ours;
  };
  // Pairs the classes by name, so the enum's numbers need not equal ICU's.
  const Case kCases[] = {
      {U_WB_OTHER, WordBreak::kOther},
      {U_WB_CR, WordBreak::kCR},
      {U_WB_LF, WordBreak::kLF},
      {U_WB_NEWLINE, WordBreak::kNewline},
      {U_WB_EXTEND, WordBreak::kExtend},
      {U_WB_ZWJ, WordBreak::kZWJ},
      {U_WB_REGIONAL_INDICATOR, WordBreak::kRegionalIndicator},
      {U_WB_FORMAT, WordBreak::kFormat},
      {U_WB_KATAKANA, WordBreak::kKatakana},
      {U_WB_HEBREW_LETTER, WordBreak::kHebrewLetter},
      {U_WB_ALETTER, WordBreak::kALetter},
      {U_WB_SINGLE_QUOTE, WordBreak::kSingleQuote},
      {U_WB_DOUBLE_QUOTE, WordBreak::kDoubleQuote},
      {U_WB_MIDNUMLET, WordBreak::kMidNumLet},
      {U_WB_MIDLETTER, WordBreak::kMidLetter},
      {U_WB_MIDNUM, WordBreak::kMidNum},
      {U_WB_NUMERIC, WordBreak::kNumeric},
      {U_WB_EXTENDNUMLET, WordBreak::kExtendNumLet},
      {U_WB_WSEGSPACE, WordBreak::kWSegSpace},
  };
  int seen[kWordBreakCount] = {};
  int mismatches = 0;
  for (UChar32 c = 0; c <= 0x10FFFF && mismatches < 10; ++c) {
    const int32_t icu = u_getIntPropertyValue(c, UCHAR_WORD_BREAK);
    // An ICU value that no row lists is expected to come back as kOther.
    WordBreak expected = WordBreak::kOther;
    for (const Case& k : kCases) {
      if (k.icu == icu) expected = k.ours;
    }
    const WordBreak got = WordBreakOf(c);
    ++seen[static_cast<int>(got)];
    if (got != expected) {
      ADD_FAILURE() << "code point U+" << std::hex << c << " icu " << icu;
      ++mismatches;
    }
  }
  // Shows that the sweep met each class at least once. If it stopped early at ten mismatches,
  // classes first found at higher code points fail here as well, so look at the mismatches first.
  for (int w = 0; w < kWordBreakCount; ++w) {
    EXPECT_GT(seen[w], 0) << "no code point has word break class " << w;
  }
}

TEST(CharTablesTest, KindsOfSampleCharacters) {
  struct Case {
    const char* name;
    char32_t c;
    WordKind kind;
  };
  // The kind does not simply follow Word_Break: the apostrophe has a class of its own,
  // kSingleQuote, yet its kind is kNone.
  const Case kCases[] = {
      {"latin letter", U'a', WordKind::kLetter},
      {"accented letter", U'É', WordKind::kLetter},
      {"hebrew letter", U'א', WordKind::kLetter},
      {"digit", U'7', WordKind::kNumber},
      {"arabic-indic digit", U'٣', WordKind::kNumber},
      {"katakana", U'カ', WordKind::kKana},
      {"hiragana", U'ひ', WordKind::kKana},
      {"han", U'中', WordKind::kIdeographic},
      {"han extension b", U'\U00020000', WordKind::kIdeographic},
      {"thai letter", U'ก', WordKind::kOtherLetter},
      {"space", U' ', WordKind::kNone},
      {"apostrophe", U'\'', WordKind::kNone},
      {"combining acute", U'\u0301', WordKind::kNone},
      {"emoji", U'😀', WordKind::kNone},
      {"out of range", 0x110000, WordKind::kNone},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(PropertiesOf(k.c).kind, k.kind);
  }
}

TEST(CharTablesTest, OutOfRangeCodePoints) {
  // The first value past the range and the largest char32_t. The latter turns into -1 as a signed
  // UChar32, so a signed upper-bound check alone would let it through.
  for (char32_t c : {char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    EXPECT_EQ(SimpleLowerCase(c), c);
    EXPECT_EQ(WordBreakOf(c), WordBreak::kOther);
    EXPECT_FALSE(IsWhiteSpace(c));
  }
}

}  // namespace
}  // namespace trovix::unicode
