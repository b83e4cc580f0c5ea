// UTF-8 decoding and encoding for the text-analysis hot paths.
//
// Decoding is strict: overlong forms, surrogates, code points above U+10FFFF
// and truncated sequences are invalid. An invalid sequence decodes as
// U+FFFD with a width of one byte, so a scanner always advances and never
// reads past the end of its input. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trovix::unicode {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;
inline constexpr char32_t kMaxCodePoint = 0x10FFFF;

// One decoded code point and the number of input bytes it took (1 to 4).
struct Rune {
  char32_t code_point;
  uint32_t width;
};

// Decodes the code point starting at `p`, reading at most `n` bytes.
// Requires: n >= 1.
inline Rune DecodeRune(const unsigned char* p, size_t n) {
  constexpr Rune kInvalid{kReplacementCharacter, 1};
  const uint32_t b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  if (b0 < 0xC2) return kInvalid;  // continuation byte or overlong lead
  if (b0 < 0xE0) {
    if (n < 2 || (p[1] & 0xC0) != 0x80) return kInvalid;
    return {((b0 & 0x1F) << 6) | (p[1] & 0x3Fu), 2};
  }
  if (b0 < 0xF0) {
    if (n < 3) return kInvalid;
    const uint32_t b1 = p[1];
    const uint32_t lo = b0 == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    const uint32_t hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (b1 < lo || b1 > hi || (p[2] & 0xC0) != 0x80) return kInvalid;
    return {((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (p[2] & 0x3Fu), 3};
  }
  if (b0 < 0xF5) {
    if (n < 4) return kInvalid;
    const uint32_t b1 = p[1];
    const uint32_t lo = b0 == 0xF0 ? 0x90 : 0x80;  // no overlong forms
    const uint32_t hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    if (b1 < lo || b1 > hi || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) {
      return kInvalid;
    }
    return {((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((p[2] & 0x3Fu) << 6) |
                (p[3] & 0x3Fu),
            4};
  }
  return kInvalid;
}

// Whether `r` was decoded from a well-formed sequence: an invalid one
// decodes as U+FFFD of width 1, a real U+FFFD takes three bytes.
inline constexpr bool IsValid(Rune r) {
  return r.width != 1 || r.code_point != kReplacementCharacter;
}

// The number of bytes the UTF-8 form of `c` takes. Surrogates and values
// above U+10FFFF are encoded as U+FFFD, so they count 3.
inline constexpr uint32_t RuneLength(char32_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c < 0x10000) return 3;
  if (c <= kMaxCodePoint) return 4;
  return 3;
}

// Writes the UTF-8 form of `c` at `out` and returns its length. Surrogates
// and values above U+10FFFF are written as U+FFFD.
// Requires: `out` has room for RuneLength(c) bytes.
inline uint32_t EncodeRune(char32_t c, unsigned char* out) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > kMaxCodePoint) {
    c = kReplacementCharacter;
  }
  if (c < 0x80) {
    out[0] = static_cast<unsigned char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
  out[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace trovix::unicode
