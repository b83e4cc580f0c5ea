// The set of first bytes that a set of keys begins with (an empty key counts
// as a byte of its own): a 33-byte summary, with bits only ever set, that
// tells at once that a key cannot be in the set. Levels and runs of the
// in-memory store keep one each; the index writes disjoint kinds of rows,
// told by their first byte.
#pragma once

#include <cstdint>
#include <string_view>

namespace trovix::index::store::layered {

struct FirstBytes {
  uint64_t bits[4] = {0, 0, 0, 0};
  bool overflow = false;  // first byte 0xFF
  void Add(std::string_view key) {
    const unsigned b = key.empty() ? 0 : static_cast<unsigned char>(key[0]) + 1;
    if (b < 256)
      bits[b >> 6] |= uint64_t{1} << (b & 63);
    else
      overflow = true;
  }
  void AddAll(const FirstBytes& other) {
    for (int i = 0; i < 4; ++i) bits[i] |= other.bits[i];
    overflow = overflow || other.overflow;
  }
  bool MayHold(std::string_view key) const {
    const unsigned b = key.empty() ? 0 : static_cast<unsigned char>(key[0]) + 1;
    if (b >= 256) return overflow;
    return (bits[b >> 6] >> (b & 63)) & 1;
  }
  bool Overlaps(const FirstBytes& other) const {
    for (int i = 0; i < 4; ++i) {
      if (bits[i] & other.bits[i]) return true;
    }
    return overflow && other.overflow;
  }
};

}  // namespace trovix::index::store::layered
