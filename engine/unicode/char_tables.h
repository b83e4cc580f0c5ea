// Internal: the packed two-stage property tables behind properties.h, exposed
// to the segmenter so its hot loop can inline the lookups.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/unicode/properties.h"

namespace trovix::unicode::internal {

// One packed properties entry:
//   bits 0-4  WordBreak
//   bits 5-7  WordKind
//   bit  8    Extended_Pictographic
//   bit  9    White_Space
using PackedProps = uint16_t;

inline constexpr PackedProps kWordBreakMask = 0x1F;
inline constexpr int kKindShift = 5;
inline constexpr PackedProps kExtPictBit = 1 << 8;
inline constexpr PackedProps kWhiteSpaceBit = 1 << 9;

inline WordBreak WordBreakBits(PackedProps p) {
  return static_cast<WordBreak>(p & kWordBreakMask);
}
inline WordKind KindBits(PackedProps p) {
  return static_cast<WordKind>((p >> kKindShift) & 0x7);
}

// Code points are looked up in blocks of 2^kBlockShift: stage one maps a
// block number to the offset of its (deduplicated) block in stage two.
inline constexpr int kBlockShift = 7;
inline constexpr uint32_t kBlockSize = 1u << kBlockShift;
inline constexpr uint32_t kBlockCount = (0x10FFFF >> kBlockShift) + 1;

struct CharTables {
  PackedProps ascii[128];
  // Entries for U+0000 to U+07FF (one- and two-byte UTF-8), read directly.
  PackedProps two_byte[0x800];
  // For every byte value: the WordKind bit (1 << kind) of an ASCII letter or
  // digit, 0 for every other byte (including all bytes >= 0x80).
  uint8_t ascii_alnum_kind[256];
  // For every byte value, what an ASCII character does right after a run of
  // ALetter and Numeric characters (kMayJoin for bytes >= 0x80).
  enum AfterWord : uint8_t {
    kMayJoin = 0,   // "_" (WB13a), or a byte the full rules must decide
    kEndsWord = 1,  // the word ends before it whatever follows
    kEndsUnlessAlnumFollows = 2,  // "." "," ":" ";" "'": WB6, WB7, WB11,
                                  // WB12 keep it only before a letter or digit
  };
  uint8_t ascii_after_word[256];
  std::vector<uint32_t> props_stage1;  // kBlockCount offsets into stage2
  std::vector<PackedProps> props_stage2;
  std::vector<uint32_t> lower_stage1;
  std::vector<int32_t> lower_stage2;  // lower-case mapping minus code point

  PackedProps Props(char32_t c) const {
    if (c < 128) return ascii[c];
    if (c > 0x10FFFF) return 0;
    return props_stage2[props_stage1[c >> kBlockShift] +
                        (c & (kBlockSize - 1))];
  }
  char32_t Lower(char32_t c) const {
    if (c > 0x10FFFF) return c;
    return static_cast<char32_t>(
        static_cast<int32_t>(c) +
        lower_stage2[lower_stage1[c >> kBlockShift] + (c & (kBlockSize - 1))]);
  }
};

// The tables, built from ICU on first use.
const CharTables& Tables();

}  // namespace trovix::unicode::internal
