// Unicode character properties used by text analysis: the Word_Break class
// and Extended_Pictographic flag that drive word segmentation, the White_Space
// property, and the simple (one-to-one) lower-case mapping.
//
// The values come from ICU's character database (Unicode 15.0). They are
// copied once, on first use, into compact two-stage tables, so lookups are a
// couple of array reads and never call into ICU. The tables are immutable
// after construction; every function here is thread-safe.
#pragma once

#include <cstdint>

namespace trovix::unicode {

// The Word_Break property values of Unicode Standard Annex #29. Code points
// outside the Unicode range have class kOther.
enum class WordBreak : uint8_t {
  kOther = 0,
  kCR,
  kLF,
  kNewline,
  kExtend,
  kZWJ,
  kRegionalIndicator,
  kFormat,
  kKatakana,
  kHebrewLetter,
  kALetter,
  kSingleQuote,
  kDoubleQuote,
  kMidNumLet,
  kMidLetter,
  kMidNum,
  kNumeric,
  kExtendNumLet,
  kWSegSpace,
};
inline constexpr int kWordBreakCount = 19;

// What a character contributes to the class of the word it ends up in.
enum class WordKind : uint8_t {
  kNone = 0,     // spaces, punctuation, symbols, combining marks, controls
  kLetter,       // ALetter and Hebrew_Letter
  kNumber,       // Numeric
  kKana,         // Katakana, and alphabetic Hiragana
  kIdeographic,  // the Ideographic property (Han and similar scripts)
  kOtherLetter,  // other alphabetic characters whose Word_Break is Other,
                 // such as Thai or Khmer letters
};

struct CharProperties {
  WordBreak word_break;
  WordKind kind;
  bool extended_pictographic;
  bool white_space;
};

CharProperties PropertiesOf(char32_t c);
WordBreak WordBreakOf(char32_t c);
bool IsExtendedPictographic(char32_t c);
bool IsWhiteSpace(char32_t c);

// The Unicode simple lower-case mapping of `c`; `c` itself when it has none
// or lies outside the Unicode range.
char32_t SimpleLowerCase(char32_t c);

// Builds the tables now rather than on first use (some 20 milliseconds of
// ICU lookups). Idempotent and thread-safe.
void InitCharTables();

}  // namespace trovix::unicode
