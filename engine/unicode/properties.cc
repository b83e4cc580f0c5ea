/*
 * Reads word-break, script, binary-property and lower-case data from ICU into flat per-code-point
 * arrays, by ranges if ICU can provide them and one code point at a time if not. Each code point's
 * properties are then packed into one 16-bit entry, and the entries and lower-case deltas are
 * compressed into two-stage tables. The direct arrays for ASCII and two-byte characters are copied
 * or derived from those finished tables, so they must be filled last. The public lookups all go
 * through Tables(), which builds everything on first use.
 */
#include "engine/unicode/properties.h"

#include <unicode/uchar.h>
#include <unicode/ucpmap.h>
#include <unicode/uscript.h>
#include <unicode/uset.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "engine/unicode/char_tables.h"

namespace trovix::unicode {
namespace internal {
namespace {

// Values with no case here, such as ICU's retired emoji base classes, fall to kOther, so KindOf
// then classifies those characters by their flags.
WordBreak FromIcuWordBreak(int32_t v) {
  switch (v) {
    case U_WB_CR:
      return WordBreak::kCR;
    case U_WB_LF:
      return WordBreak::kLF;
    case U_WB_NEWLINE:
      return WordBreak::kNewline;
    case U_WB_EXTEND:
      return WordBreak::kExtend;
    // Emoji modifiers became Extend when the emoji classes were retired.
    case U_WB_E_MODIFIER:
      return WordBreak::kExtend;
    case U_WB_ZWJ:
      return WordBreak::kZWJ;
    case U_WB_REGIONAL_INDICATOR:
      return WordBreak::kRegionalIndicator;
    case U_WB_FORMAT:
      return WordBreak::kFormat;
    case U_WB_KATAKANA:
      return WordBreak::kKatakana;
    case U_WB_HEBREW_LETTER:
      return WordBreak::kHebrewLetter;
    case U_WB_ALETTER:
      return WordBreak::kALetter;
    case U_WB_SINGLE_QUOTE:
      return WordBreak::kSingleQuote;
    case U_WB_DOUBLE_QUOTE:
      return WordBreak::kDoubleQuote;
    case U_WB_MIDNUMLET:
      return WordBreak::kMidNumLet;
    case U_WB_MIDLETTER:
      return WordBreak::kMidLetter;
    case U_WB_MIDNUM:
      return WordBreak::kMidNum;
    case U_WB_NUMERIC:
      return WordBreak::kNumeric;
    case U_WB_EXTENDNUMLET:
      return WordBreak::kExtendNumLet;
    case U_WB_WSEGSPACE:
      return WordBreak::kWSegSpace;
    default:
      return WordBreak::kOther;
  }
}

PackedProps PackedOf(WordBreak wb, WordKind kind, bool ext_pict,
                     bool white_space) {
  // The word break must fit in 5 bits and the kind in 3, or they spill into their neighbours. Word
  // break 9 with kind 3 packs to 9 | 3 << 5 = 105; 105 & 0x1F gives back 9 and 105 >> 5 gives 3.
  PackedProps p = static_cast<PackedProps>(
      static_cast<PackedProps>(wb) |
      static_cast<PackedProps>(static_cast<PackedProps>(kind) << kKindShift));
  if (ext_pict) p |= kExtPictBit;
  if (white_space) p |= kWhiteSpaceBit;
  return p;
}

// One past the last code point, U+10FFFF, so loops use it as an exclusive bound.
constexpr UChar32 kCodeSpace = 0x110000;

// Calls f(start, end, value) for every range of equal values of an
// enumerated property. False when ICU cannot provide the map.
template <class F>
bool ForEachValueRange(UProperty property, F f) {
  UErrorCode err = U_ZERO_ERROR;
  // ICU owns the map, so it is not closed here.
  const UCPMap* map = u_getIntPropertyMap(property, &err);
  if (U_FAILURE(err) || map == nullptr) return false;
  UChar32 start = 0;
  while (start < kCodeSpace) {
    uint32_t value = 0;
    const UChar32 end = ucpmap_getRange(map, start, UCPMAP_RANGE_NORMAL, 0,
                                        nullptr, nullptr, &value);
    // The end is inclusive, and ICU answers -1 for a start it cannot serve. Without this check the
    // loop would then restart from 0 and never finish. Ranges already passed to `f` are not
    // undone.
    if (end < start) return false;
    f(start, end, value);
    start = end + 1;
  }
  return true;
}

// Calls f(start, end) for every range of code points that have a binary
// property. False when ICU cannot provide the set.
template <class F>
bool ForEachSetRange(UProperty property, F f) {
  UErrorCode err = U_ZERO_ERROR;
  const USet* set = u_getBinaryPropertySet(property, &err);
  if (U_FAILURE(err) || set == nullptr) return false;
  const int32_t ranges = uset_getRangeCount(set);
  for (int32_t r = 0; r < ranges; ++r) {
    UChar32 start = 0;
    UChar32 end = 0;
    // Indexes below the range count are code point ranges; any strings in a set come after them.
    uset_getItem(set, r, &start, &end, nullptr, 0, &err);
    if (U_FAILURE(err)) return false;
    f(start, end);
  }
  return true;
}

// The raw ICU data behind the tables, one entry per code point.
struct RawProperties {
  enum Flag : uint8_t {
    kIdeographic = 1,
    kAlphabetic = 2,
    kHiragana = 4,
    kExtPict = 8,
    kWhiteSpace = 16,
  };
  // Six bytes per code point over the three arrays, about 6.7 MB, held only while Build runs.
  std::vector<uint8_t> word_break = std::vector<uint8_t>(kCodeSpace, 0);
  std::vector<uint8_t> flags = std::vector<uint8_t>(kCodeSpace, 0);
  std::vector<int32_t> lower_delta = std::vector<int32_t>(kCodeSpace, 0);
};

// From ICU's property ranges: a few milliseconds, against tens for a query
// of every property of every code point. False when ICU lacks a map or set.
bool ReadRanges(RawProperties* raw) {
  // Makes a range callback that ORs its flag in, since a code point can have several properties:
  // U+3042 ends with kHiragana | kAlphabetic = 6.
  auto set_flag = [raw](uint8_t flag) {
    return [raw, flag](UChar32 a, UChar32 b) {
      for (UChar32 c = a; c <= b; ++c) raw->flags[c] |= flag;
    };
  };
  // The chain stops at the first source that fails, which leaves `raw` partly filled; the caller
  // must not use it after a false.
  return ForEachValueRange(UCHAR_WORD_BREAK,
                           [raw](UChar32 a, UChar32 b, uint32_t v) {
                             const auto w = static_cast<uint8_t>(
                                 FromIcuWordBreak(static_cast<int32_t>(v)));
                             for (UChar32 c = a; c <= b; ++c)
                               raw->word_break[c] = w;
                           }) &&
         ForEachValueRange(UCHAR_SCRIPT,
                           [raw](UChar32 a, UChar32 b, uint32_t v) {
                             // The map covers every script, but KindOf needs only Hiragana.
                             if (v != USCRIPT_HIRAGANA) return;
                             for (UChar32 c = a; c <= b; ++c) {
                               raw->flags[c] |= RawProperties::kHiragana;
                             }
                           }) &&
         ForEachSetRange(UCHAR_IDEOGRAPHIC,
                         set_flag(RawProperties::kIdeographic)) &&
         ForEachSetRange(UCHAR_ALPHABETIC,
                         set_flag(RawProperties::kAlphabetic)) &&
         ForEachSetRange(UCHAR_EXTENDED_PICTOGRAPHIC,
                         set_flag(RawProperties::kExtPict)) &&
         ForEachSetRange(UCHAR_WHITE_SPACE,
                         set_flag(RawProperties::kWhiteSpace)) &&
         // Only characters that change when lower-cased have a simple
         // lower-case mapping other than themselves.
         ForEachSetRange(UCHAR_CHANGES_WHEN_LOWERCASED,
                         [raw](UChar32 a, UChar32 b) {
                           for (UChar32 c = a; c <= b; ++c) {
                             // A difference rather than the target: "A" stores 97 - 65 = 32.
                             // Unchanged characters all store 0, so their blocks are identical and
                             // can be shared.
                             raw->lower_delta[c] = u_tolower(c) - c;
                           }
                         });
}

// The same data, queried code point by code point.
void ReadEachCodePoint(RawProperties* raw) {
  for (UChar32 c = 0; c < kCodeSpace; ++c) {
    raw->word_break[c] = static_cast<uint8_t>(
        FromIcuWordBreak(u_getIntPropertyValue(c, UCHAR_WORD_BREAK)));
    UErrorCode err = U_ZERO_ERROR;
    uint8_t f = 0;
    // `err` is reset for each code point, so one failed script query does not affect the next.
    if (uscript_getScript(c, &err) == USCRIPT_HIRAGANA && U_SUCCESS(err)) {
      f |= RawProperties::kHiragana;
    }
    if (u_hasBinaryProperty(c, UCHAR_IDEOGRAPHIC)) {
      f |= RawProperties::kIdeographic;
    }
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) {
      f |= RawProperties::kAlphabetic;
    }
    if (u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC)) {
      f |= RawProperties::kExtPict;
    }
    if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      f |= RawProperties::kWhiteSpace;
    }
    raw->flags[c] = f;
    raw->lower_delta[c] = u_tolower(c) - c;
  }
}

// The word break decides alone except for kOther, the only case where the flags count.
WordKind KindOf(WordBreak wb, uint8_t flags) {
  switch (wb) {
    case WordBreak::kALetter:
    case WordBreak::kHebrewLetter:
      return WordKind::kLetter;
    case WordBreak::kNumeric:
      return WordKind::kNumber;
    case WordBreak::kKatakana:
      return WordKind::kKana;
    case WordBreak::kOther:
      // Tested before kAlphabetic because ideographs such as U+4E00 are alphabetic too and would
      // otherwise come out as kOtherLetter.
      if (flags & RawProperties::kIdeographic) return WordKind::kIdeographic;
      if (!(flags & RawProperties::kAlphabetic)) return WordKind::kNone;
      return (flags & RawProperties::kHiragana) ? WordKind::kKana
                                                : WordKind::kOtherLetter;
    default:
      return WordKind::kNone;
  }
}

// Fills a two-stage table with value(c) for every code point, sharing
// identical blocks (most of the code space is a handful of repeated blocks).
template <class T, class F>
void BuildTwoStage(F value, std::vector<uint32_t>* stage1,
                   std::vector<T>* stage2) {
  // Blocks are keyed by their bytes.
  std::unordered_map<std::string, uint32_t> seen;
  stage1->resize(kBlockCount);
  std::vector<T> block(kBlockSize);
  for (uint32_t b = 0; b < kBlockCount; ++b) {
    for (uint32_t i = 0; i < kBlockSize; ++i) {
      // Block 7, index 35 is 7 * 128 + 35 = 931, U+03A3; the lookups split a code point the same
      // way.
      block[i] = value(static_cast<UChar32>((b << kBlockShift) | i));
    }
    // The size of stage two before the insert is the offset a new block will get, counted in
    // entries, not bytes: 0 for the first block, 128 for the second distinct one. A repeated block
    // keeps the offset stored earlier. Comparing bytes works because the element types used are
    // plain integers without padding.
    auto [it, inserted] = seen.try_emplace(
        std::string(reinterpret_cast<const char*>(block.data()),
                    block.size() * sizeof(T)),
        static_cast<uint32_t>(stage2->size()));
    if (inserted) stage2->insert(stage2->end(), block.begin(), block.end());
    (*stage1)[b] = it->second;
  }
  stage2->shrink_to_fit();
}

CharTables* Build() {
  auto* t = new CharTables;
  RawProperties raw;
  if (!ReadRanges(&raw)) {
    // Drops whatever the failed range read left behind.
    raw = RawProperties();
    ReadEachCodePoint(&raw);
  }
  BuildTwoStage<PackedProps>(
      [&raw](UChar32 c) {
        const auto wb = static_cast<WordBreak>(raw.word_break[c]);
        const uint8_t f = raw.flags[c];
        return PackedOf(wb, KindOf(wb, f), f & RawProperties::kExtPict,
                        f & RawProperties::kWhiteSpace);
      },
      &t->props_stage1, &t->props_stage2);
  BuildTwoStage<int32_t>([&raw](UChar32 c) { return raw.lower_delta[c]; },
                         &t->lower_stage1, &t->lower_stage2);
  // Copies 16 blocks out of stage two, so it needs the property tables to be complete.
  for (UChar32 c = 0; c < 0x800; ++c) {
    t->two_byte[c] = t->props_stage2[t->props_stage1[c >> kBlockShift] +
                                     (c & (kBlockSize - 1))];
  }
  for (UChar32 c = 0; c < 256; ++c) {
    t->ascii_alnum_kind[c] = 0;
    t->ascii_after_word[c] = CharTables::kMayJoin;
    // Bytes from 0x80 up are parts of longer UTF-8 sequences, not characters, so they keep the two
    // defaults above.
    if (c >= 128) continue;
    // Block 0 holds exactly the 128 ASCII characters, so one stage-one read serves them all.
    const PackedProps p = t->props_stage2[t->props_stage1[0] + c];
    t->ascii[c] = p;
    const WordBreak wb = WordBreakBits(p);
    if (wb == WordBreak::kALetter || wb == WordBreak::kNumeric) {
      // One bit per kind lets a caller OR the kinds of a run together; kinds up to 7 fit in the
      // byte.
      t->ascii_alnum_kind[c] =
          static_cast<uint8_t>(1u << static_cast<int>(KindBits(p)));
    }
    switch (wb) {
      case WordBreak::kALetter:
      case WordBreak::kNumeric:
      case WordBreak::kExtendNumLet:
        break;
      case WordBreak::kMidLetter:
      case WordBreak::kMidNumLet:
      case WordBreak::kMidNum:
      case WordBreak::kSingleQuote:
        // The "." in "3.14" stays inside the number, but in "3. " it ends it; the table cannot see
        // the next character, so the caller must look.
        t->ascii_after_word[c] = CharTables::kEndsUnlessAlnumFollows;
        break;
      default:
        // Spaces, controls and most punctuation. The double quote belongs here as well, since it
        // joins only Hebrew letters and none of those is ASCII.
        t->ascii_after_word[c] = CharTables::kEndsWord;
    }
  }
  return t;
}

}  // namespace

// Threads that arrive during the first call block until Build has returned. If Build throws,
// nothing is stored and the next call tries again.
const CharTables& Tables() {
  // Built once, thread-safely, and kept for the life of the process.
  static const CharTables* const tables = Build();
  return *tables;
}

}  // namespace internal

// One table lookup yields all four fields. A value above U+10FFFF reads as entry 0, with neither
// flag set.
CharProperties PropertiesOf(char32_t c) {
  const internal::PackedProps p = internal::Tables().Props(c);
  return CharProperties{internal::WordBreakBits(p), internal::KindBits(p),
                        (p & internal::kExtPictBit) != 0,
                        (p & internal::kWhiteSpaceBit) != 0};
}

WordBreak WordBreakOf(char32_t c) {
  return internal::WordBreakBits(internal::Tables().Props(c));
}

bool IsExtendedPictographic(char32_t c) {
  return (internal::Tables().Props(c) & internal::kExtPictBit) != 0;
}

bool IsWhiteSpace(char32_t c) {
  return (internal::Tables().Props(c) & internal::kWhiteSpaceBit) != 0;
}

// Maps one code point to one, without context: U+03A3 gives U+03C3 even at the end of a word.
// Values above U+10FFFF come back unchanged.
char32_t SimpleLowerCase(char32_t c) { return internal::Tables().Lower(c); }

// Pays the cost of the build ahead of the first lookup; calling it again does no further work.
void InitCharTables() { (void)internal::Tables(); }

}  // namespace trovix::unicode
