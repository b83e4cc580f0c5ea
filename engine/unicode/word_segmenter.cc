#include "engine/unicode/word_segmenter.h"

#include "engine/unicode/char_tables.h"
#include "engine/unicode/utf8.h"

namespace trovix::unicode {
namespace {

using internal::CharTables;
using internal::KindBits;
using internal::PackedProps;
using internal::WordBreakBits;
using WB = WordBreak;

constexpr bool IsAHLetter(WB w) {
  return w == WB::kALetter || w == WB::kHebrewLetter;
}
// MidLetter or MidNumLetQ (WB6, WB7).
constexpr bool IsMidLetterOrQ(WB w) {
  return w == WB::kMidLetter || w == WB::kMidNumLet || w == WB::kSingleQuote;
}
// MidNum or MidNumLetQ (WB11, WB12).
constexpr bool IsMidNumOrQ(WB w) {
  return w == WB::kMidNum || w == WB::kMidNumLet || w == WB::kSingleQuote;
}
// Characters that WB4 attaches to whatever precedes them.
constexpr bool IsIgnorable(WB w) {
  return w == WB::kExtend || w == WB::kFormat || w == WB::kZWJ;
}
// ALetter or Numeric: any two of them join (WB5, WB8, WB9, WB10).
constexpr bool IsAlnum(WB w) { return w == WB::kALetter || w == WB::kNumeric; }
// Classes after which, at the start of a segment, only WB3d or WB4 can keep
// the next character: WB3a, WB3c, WB5 to WB13b and WB15 cannot apply.
constexpr bool StartsAlone(WB w) {
  switch (w) {
    case WB::kOther:
    case WB::kWSegSpace:
    case WB::kMidLetter:
    case WB::kMidNumLet:
    case WB::kMidNum:
    case WB::kSingleQuote:
    case WB::kDoubleQuote:
    case WB::kExtend:
    case WB::kFormat:
      return true;
    default:
      return false;
  }
}
constexpr bool IsLineBreak(WB w) {
  return w == WB::kCR || w == WB::kLF || w == WB::kNewline;
}

struct Char {
  PackedProps props;
  uint32_t width;
};

inline Char Read(const CharTables& t, const unsigned char* p, size_t n) {
  if (p[0] < 0x80) return {t.ascii[p[0]], 1};
  if (p[0] >= 0xC2 && p[0] < 0xE0 && n >= 2 && (p[1] & 0xC0) == 0x80) {
    return {t.two_byte[((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu)], 2};
  }
  const Rune r = DecodeRune(p, n);
  return {t.Props(r.code_point), r.width};
}

// The class of the first character at or after `i` that WB4 does not skip;
// kOther at the end of the input (no rule that looks ahead accepts it).
WB LookAhead(const CharTables& t, const unsigned char* p, size_t i, size_t n) {
  while (i < n) {
    const Char c = Read(t, p + i, n - i);
    const WB w = WordBreakBits(c.props);
    if (!IsIgnorable(w)) return w;
    i += c.width;
  }
  return WB::kOther;
}

// Rules WB5 to WB16: is there no break between the effective characters
// `left` (preceded by `before`) and `right`, which starts just before byte
// `next`? `ri_run` counts the regional indicators ending at `left`.
//
// `before` is reset at the start of each segment. That loses nothing: WB7,
// WB7c and WB11 (which look back at it) can only hold across a boundary where
// WB6, WB7b or WB12 would already have forbidden the break.
inline bool Joins(const CharTables& t, const unsigned char* p, size_t next,
                  size_t n, WB before, WB left, WB right, uint32_t ri_run) {
  switch (left) {
    case WB::kALetter:
    case WB::kHebrewLetter:
      if (IsAHLetter(right) || right == WB::kNumeric ||
          right == WB::kExtendNumLet) {
        return true;  // WB5, WB9, WB13a
      }
      if (left == WB::kHebrewLetter) {
        if (right == WB::kSingleQuote) return true;  // WB7a
        if (right == WB::kDoubleQuote) {
          return LookAhead(t, p, next, n) == WB::kHebrewLetter;  // WB7b
        }
      }
      return IsMidLetterOrQ(right) && IsAHLetter(LookAhead(t, p, next, n));
    case WB::kNumeric:
      if (right == WB::kNumeric || IsAHLetter(right) ||
          right == WB::kExtendNumLet) {
        return true;  // WB8, WB10, WB13a
      }
      return IsMidNumOrQ(right) &&
             LookAhead(t, p, next, n) == WB::kNumeric;  // WB12
    case WB::kKatakana:
      return right == WB::kKatakana || right == WB::kExtendNumLet;  // WB13
    case WB::kExtendNumLet:
      return right == WB::kExtendNumLet || IsAHLetter(right) ||
             right == WB::kNumeric || right == WB::kKatakana;  // WB13a, b
    case WB::kMidLetter:
    case WB::kMidNumLet:
    case WB::kSingleQuote:
    case WB::kMidNum:
    case WB::kDoubleQuote:
      if (IsAHLetter(before) && IsMidLetterOrQ(left) && IsAHLetter(right)) {
        return true;  // WB7
      }
      if (before == WB::kHebrewLetter && left == WB::kDoubleQuote &&
          right == WB::kHebrewLetter) {
        return true;  // WB7c
      }
      return before == WB::kNumeric && IsMidNumOrQ(left) &&
             right == WB::kNumeric;  // WB11
    case WB::kRegionalIndicator:
      return right == WB::kRegionalIndicator && ri_run % 2 == 1;  // WB15, 16
    default:
      return false;  // WB999
  }
}

inline size_t Done(uint32_t* kinds_out, uint32_t kinds, size_t end) {
  *kinds_out = kinds;
  return end;
}

constexpr uint32_t Bit(WordKind k) { return 1u << static_cast<uint32_t>(k); }

constexpr SegmentClass ClassOfKinds(uint32_t kinds) {
  if (kinds & (Bit(WordKind::kLetter) | Bit(WordKind::kOtherLetter))) {
    return SegmentClass::kLetter;
  }
  if (kinds & Bit(WordKind::kNumber)) {
    // Digits joined to kana by a connector still make a mixed word.
    return (kinds & (Bit(WordKind::kKana) | Bit(WordKind::kIdeographic)))
               ? SegmentClass::kLetter
               : SegmentClass::kNumber;
  }
  if (kinds & Bit(WordKind::kKana)) return SegmentClass::kKana;
  if (kinds & Bit(WordKind::kIdeographic)) return SegmentClass::kIdeographic;
  return SegmentClass::kNone;
}

// The segment class for every set of kinds seen in a segment.
constexpr int kKindSets = 64;
struct ClassTable {
  SegmentClass of[kKindSets];
  constexpr ClassTable() : of() {
    for (uint32_t k = 0; k < kKindSets; ++k) of[k] = ClassOfKinds(k);
  }
};
constexpr ClassTable kClassOf;

}  // namespace

WordSegmenter::WordSegmenter(std::string_view input)
    : tables_(&internal::Tables()),
      data_(reinterpret_cast<const unsigned char*>(input.data())),
      size_(input.size()) {}

// Scans the segment that starts at `start` and returns where it ends; adds
// to `*kinds` the kinds of the characters that decide its class.
// Requires: start < size_.
[[gnu::always_inline]] inline size_t WordSegmenter::Scan(
    size_t start, uint32_t* kinds_out) const {
  const CharTables& t = *tables_;
  const unsigned char* const p = data_;
  const size_t n = size_;

  const Char first = Read(t, p + start, n - start);
  size_t i = start + first.width;
  WB raw = WordBreakBits(first.props);  // the character just before i
  uint32_t kinds = Bit(KindBits(first.props));
  WB left = raw;           // the last character before i that WB4 does not skip
  WB before = WB::kOther;  // the one before `left`
  uint32_t ri_run = 0;     // regional indicators ending at `left`

  if (IsAlnum(raw)) {
    // Fast path: a run of ALetter and Numeric characters always holds
    // together (WB5, WB8, WB9, WB10). ASCII and two-byte characters (Latin
    // with accents, Greek, Cyrillic...) come straight from the direct
    // tables. When an ASCII character that no rule keeps inside a word
    // follows the run, the word is complete.
    while (i < n) {
      const unsigned char b = p[i];
      if (b < 0x80) {
        const uint8_t k = t.ascii_alnum_kind[b];
        if (k == 0) break;
        kinds |= k;
        ++i;
      } else if (b >= 0xC2 && b < 0xE0 && i + 1 < n &&
                 (p[i + 1] & 0xC0) == 0x80) {
        const PackedProps c =
            t.two_byte[((b & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu)];
        if (!IsAlnum(WordBreakBits(c))) break;
        kinds |= Bit(KindBits(c));
        i += 2;
      } else {
        break;
      }
    }
    if (i == n) return Done(kinds_out, kinds, i);
    const uint8_t after = t.ascii_after_word[p[i]];
    if (after == CharTables::kEndsWord ||
        (after == CharTables::kEndsUnlessAlnumFollows &&
         (i + 1 == n ||
          (p[i + 1] < 0x80 && t.ascii_alnum_kind[p[i + 1]] == 0)))) {
      // After such a separator, an ASCII character that is no letter or
      // digit (and never ignorable) cannot complete WB6 or WB12.
      return Done(kinds_out, kinds, i);
    }
    if (i - start > first.width) {
      // The run holds only ASCII and two-byte characters, so a byte >= 0x80
      // just before a character's end is the second byte of two.
      const size_t last = p[i - 1] < 0x80 ? i - 1 : i - 2;
      const size_t prev = p[last - 1] < 0x80 ? last - 1 : last - 2;
      left = raw = WordBreakBits(Read(t, p + last, n - last).props);
      before = WordBreakBits(Read(t, p + prev, n - prev).props);
    }
  } else if (StartsAlone(raw)) {
    // Fast path: after a space, a punctuation mark or a symbol that starts
    // the segment, no rule from WB5 on can join (those that look back need
    // a letter or digit before it): only WB3d (space, space) and WB4 (a
    // following Extend, Format or ZWJ) keep the next character.
    if (i == n) return Done(kinds_out, kinds, i);
    const WB right = WordBreakBits(Read(t, p + i, n - i).props);
    if (!IsIgnorable(right) &&
        !(raw == WB::kWSegSpace && right == WB::kWSegSpace)) {
      return Done(kinds_out, kinds, i);
    }
  }

  if (IsLineBreak(raw)) {
    if (raw == WB::kCR && i < n && p[i] == '\n') ++i;  // WB3
    return Done(kinds_out, kinds, i);                  // WB3a
  }
  if (raw == WB::kRegionalIndicator) ri_run = 1;

  while (i < n) {
    const Char c = Read(t, p + i, n - i);
    const WB right = WordBreakBits(c.props);
    bool join;
    if (IsAlnum(left) && IsAlnum(right)) {
      join = true;  // WB5, WB8, WB9, WB10, the common case
    } else if (IsLineBreak(right)) {
      join = false;  // WB3b
    } else if (raw == WB::kZWJ && (c.props & internal::kExtPictBit)) {
      join = true;  // WB3c
    } else if (raw == WB::kWSegSpace && right == WB::kWSegSpace) {
      join = true;  // WB3d
    } else if (IsIgnorable(right)) {
      join = true;  // WB4
    } else {
      join = Joins(t, p, i + c.width, n, before, left, right, ri_run);
    }
    if (!join) break;
    if (!IsIgnorable(right)) {
      before = left;
      left = right;
      ri_run = right == WB::kRegionalIndicator ? ri_run + 1 : 0;
      kinds |= Bit(KindBits(c.props));
    }
    raw = right;
    i += c.width;
  }
  return Done(kinds_out, kinds, i);
}

bool WordSegmenter::Next(Segment* segment) {
  if (pos_ >= size_) return false;  // WB2
  const size_t start = pos_;
  uint32_t kinds = 0;
  pos_ = Scan(start, &kinds);
  segment->text = std::string_view(reinterpret_cast<const char*>(data_ + start),
                                   pos_ - start);
  segment->segment_class = kClassOf.of[kinds & (kKindSets - 1)];
  return true;
}

bool WordSegmenter::NextWord(Segment* segment) {
  while (pos_ < size_) {
    const size_t start = pos_;
    uint32_t kinds = 0;
    pos_ = Scan(start, &kinds);
    const SegmentClass c = kClassOf.of[kinds & (kKindSets - 1)];
    if (c != SegmentClass::kNone) {
      segment->text = std::string_view(
          reinterpret_cast<const char*>(data_ + start), pos_ - start);
      segment->segment_class = c;
      return true;
    }
  }
  return false;
}

}  // namespace trovix::unicode
