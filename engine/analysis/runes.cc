#include "engine/analysis/runes.h"

#include <cstring>

namespace trovix::analysis {

namespace {
bool IsScalarValue(char32_t r) {
  return r <= 0x10FFFF && (r < 0xD800 || r > 0xDFFF);
}

int RuneLength(char32_t r) {
  if (!IsScalarValue(r)) return 3;  // U+FFFD
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if (r < 0x10000) return 3;
  return 4;
}
}  // namespace

int EncodeRune(char32_t r, char* out) {
  if (!IsScalarValue(r)) r = 0xFFFD;
  if (r < 0x80) {
    out[0] = static_cast<char>(r);
    return 1;
  }
  if (r < 0x800) {
    out[0] = static_cast<char>(0xC0 | (r >> 6));
    out[1] = static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (r >> 12));
    out[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (r & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (r >> 18));
  out[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (r & 0x3F));
  return 4;
}

std::span<char> BuildTermFromRunesOptimistic(std::span<char> buf,
                                             std::span<const char32_t> runes,
                                             std::string& spill) {
  char* out = buf.data();
  size_t capacity = buf.size();
  size_t written = 0;
  bool spilled = false;
  for (char32_t r : runes) {
    if (!spilled && written + RuneLength(r) > capacity) {
      // 4 bytes per rune always suffices, so this happens at most once.
      spill.resize(4 * runes.size());
      if (written > 0) std::memcpy(spill.data(), out, written);
      out = spill.data();
      capacity = spill.size();
      spilled = true;
    }
    written += EncodeRune(r, out + written);
  }
  return {out, written};
}

}  // namespace trovix::analysis
