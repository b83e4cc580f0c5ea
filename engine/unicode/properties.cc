#include "engine/unicode/properties.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <map>

#include "engine/unicode/char_tables.h"

namespace trovix::unicode {
namespace internal {
namespace {

WordBreak FromIcuWordBreak(int32_t v) {
  switch (v) {
    case U_WB_CR: return WordBreak::kCR;
    case U_WB_LF: return WordBreak::kLF;
    case U_WB_NEWLINE: return WordBreak::kNewline;
    case U_WB_EXTEND: return WordBreak::kExtend;
    // Emoji modifiers became Extend when the emoji classes were retired.
    case U_WB_E_MODIFIER: return WordBreak::kExtend;
    case U_WB_ZWJ: return WordBreak::kZWJ;
    case U_WB_REGIONAL_INDICATOR: return WordBreak::kRegionalIndicator;
    case U_WB_FORMAT: return WordBreak::kFormat;
    case U_WB_KATAKANA: return WordBreak::kKatakana;
    case U_WB_HEBREW_LETTER: return WordBreak::kHebrewLetter;
    case U_WB_ALETTER: return WordBreak::kALetter;
    case U_WB_SINGLE_QUOTE: return WordBreak::kSingleQuote;
    case U_WB_DOUBLE_QUOTE: return WordBreak::kDoubleQuote;
    case U_WB_MIDNUMLET: return WordBreak::kMidNumLet;
    case U_WB_MIDLETTER: return WordBreak::kMidLetter;
    case U_WB_MIDNUM: return WordBreak::kMidNum;
    case U_WB_NUMERIC: return WordBreak::kNumeric;
    case U_WB_EXTENDNUMLET: return WordBreak::kExtendNumLet;
    case U_WB_WSEGSPACE: return WordBreak::kWSegSpace;
    default: return WordBreak::kOther;
  }
}

WordKind KindOf(UChar32 c, WordBreak wb) {
  switch (wb) {
    case WordBreak::kALetter:
    case WordBreak::kHebrewLetter:
      return WordKind::kLetter;
    case WordBreak::kNumeric:
      return WordKind::kNumber;
    case WordBreak::kKatakana:
      return WordKind::kKana;
    case WordBreak::kOther:
      break;
    default:
      return WordKind::kNone;
  }
  if (u_hasBinaryProperty(c, UCHAR_IDEOGRAPHIC)) return WordKind::kIdeographic;
  if (!u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return WordKind::kNone;
  UErrorCode err = U_ZERO_ERROR;
  if (uscript_getScript(c, &err) == USCRIPT_HIRAGANA && U_SUCCESS(err)) {
    return WordKind::kKana;
  }
  return WordKind::kOtherLetter;
}

PackedProps Pack(UChar32 c) {
  const WordBreak wb =
      FromIcuWordBreak(u_getIntPropertyValue(c, UCHAR_WORD_BREAK));
  PackedProps p = static_cast<PackedProps>(wb) |
                  static_cast<PackedProps>(
                      static_cast<PackedProps>(KindOf(c, wb)) << kKindShift);
  if (u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC)) p |= kExtPictBit;
  if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) p |= kWhiteSpaceBit;
  return p;
}

// Fills a two-stage table with value(c) for every code point, sharing
// identical blocks (most of the code space is a handful of repeated blocks).
template <class T, class F>
void BuildTwoStage(F value, std::vector<uint32_t>* stage1,
                   std::vector<T>* stage2) {
  std::map<std::vector<T>, uint32_t> seen;
  stage1->resize(kBlockCount);
  std::vector<T> block(kBlockSize);
  for (uint32_t b = 0; b < kBlockCount; ++b) {
    for (uint32_t i = 0; i < kBlockSize; ++i) {
      block[i] = value(static_cast<UChar32>((b << kBlockShift) | i));
    }
    auto [it, inserted] =
        seen.try_emplace(block, static_cast<uint32_t>(stage2->size()));
    if (inserted) stage2->insert(stage2->end(), block.begin(), block.end());
    (*stage1)[b] = it->second;
  }
  stage2->shrink_to_fit();
}

CharTables* Build() {
  auto* t = new CharTables;
  BuildTwoStage<PackedProps>(Pack, &t->props_stage1, &t->props_stage2);
  BuildTwoStage<int32_t>(
      [](UChar32 c) { return static_cast<int32_t>(u_tolower(c)) - c; },
      &t->lower_stage1, &t->lower_stage2);
  for (UChar32 c = 0; c < 0x800; ++c) {
    t->two_byte[c] = t->props_stage2[t->props_stage1[c >> kBlockShift] +
                                     (c & (kBlockSize - 1))];
  }
  for (UChar32 c = 0; c < 256; ++c) {
    t->ascii_alnum_kind[c] = 0;
    t->ascii_ends_word[c] = 0;
    if (c >= 128) continue;
    const PackedProps p = t->props_stage2[t->props_stage1[0] + c];
    t->ascii[c] = p;
    const WordBreak wb = WordBreakBits(p);
    if (wb == WordBreak::kALetter || wb == WordBreak::kNumeric) {
      t->ascii_alnum_kind[c] = static_cast<uint8_t>(1u << static_cast<int>(KindBits(p)));
    }
    switch (wb) {
      case WordBreak::kALetter:
      case WordBreak::kNumeric:
      case WordBreak::kMidLetter:
      case WordBreak::kMidNumLet:
      case WordBreak::kMidNum:
      case WordBreak::kSingleQuote:
      case WordBreak::kExtendNumLet:
        break;
      default:
        t->ascii_ends_word[c] = 1;
    }
  }
  return t;
}

}  // namespace

const CharTables& Tables() {
  // Built once, thread-safely, and kept for the life of the process.
  static const CharTables* const tables = Build();
  return *tables;
}

}  // namespace internal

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

char32_t SimpleLowerCase(char32_t c) { return internal::Tables().Lower(c); }

void InitCharTables() { (void)internal::Tables(); }

}  // namespace trovix::unicode
