/*
 * Encodes code points as UTF-8 into a given buffer and moves to a spill string when they outgrow
 * it.
 */
#include "engine/analysis/runes.h"

#include <cstring>

#include "engine/unicode/utf8.h"

namespace trovix::analysis {

std::span<char> BuildTermFromRunesOptimistic(std::span<char> buf,
                                             std::span<const char32_t> runes,
                                             std::string& spill) {
  char* out = buf.data();
  size_t capacity = buf.size();
  size_t written = 0;
  bool spilled = false;
  for (char32_t r : runes) {
    if (!spilled && written + unicode::RuneLength(r) > capacity) {
      // 4 bytes per rune always suffices, so this happens at most once.
      spill.resize(4 * runes.size());
      // An empty `buf` may have a null data pointer, which memcpy must not be given even for zero
      // bytes; with nothing written, the copy is skipped.
      if (written > 0) std::memcpy(spill.data(), out, written);
      out = spill.data();
      capacity = spill.size();
      spilled = true;
    }
    written +=
        unicode::EncodeRune(r, reinterpret_cast<unsigned char*>(out) + written);
  }
  return {out, written};
}

}  // namespace trovix::analysis
