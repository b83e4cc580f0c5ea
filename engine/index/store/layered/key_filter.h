// A set-membership filter over the keys of one sorted run: answers "maybe"
// for every key added and "no" for most others, so that a lookup of an
// absent key skips the run without searching its blocks.
//
// Blocked: each key sets kProbes bits within one 64-byte line chosen by its
// hash, so a query costs a single cache miss. About kBitsPerKey bits per
// expected key; with that and kProbes the false-positive rate stays near 1%
// (it rises, and answers stay correct, when more keys are added than
// expected). Built by one thread; read-only and thread-safe once sealed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace trovix::index::store::layered {

class KeyFilter {
 public:
  static constexpr size_t kBitsPerKey = 10;
  static constexpr int kProbes = 6;

  // An empty filter that answers "maybe" for everything.
  KeyFilter() = default;
  // A filter sized for about `expected_keys` keys.
  explicit KeyFilter(size_t expected_keys)
      : lines_(expected_keys == 0
                   ? 1
                   : (expected_keys * kBitsPerKey + kLineBits - 1) / kLineBits),
        words_(lines_ * kWordsPerLine, 0) {}

  // Adds `key`. The bits are set a few keys later, once the line they go to
  // has been fetched (a large filter misses the cache on nearly every key):
  // call Seal when done adding.
  void Add(std::string_view key) {
    if (lines_ == 0) return;
    const uint64_t h = Hash(key);
    __builtin_prefetch(&words_[LineOf(h) * kWordsPerLine], 1);
    if (pending_count_ == kPending) {
      Set(pending_[pending_next_]);
      pending_[pending_next_] = h;
      pending_next_ = (pending_next_ + 1) % kPending;
    } else {
      pending_[pending_count_++] = h;
    }
  }

  // Sets the bits of every key added; MayContain is exact afterwards.
  void Seal() {
    for (size_t i = 0; i < pending_count_; ++i) Set(pending_[i]);
    pending_count_ = pending_next_ = 0;
  }

  // False only when `key` was never added. Requires: Seal since the last Add.
  bool MayContain(std::string_view key) const {
    if (lines_ == 0) return true;
    uint64_t h = Hash(key);
    const uint64_t* line = &words_[LineOf(h) * kWordsPerLine];
    for (int i = 0; i < kProbes; ++i) {
      const unsigned bit = static_cast<unsigned>(h >> (64 - 9));
      if (((line[bit >> 6] >> (bit & 63)) & 1) == 0) return false;
      h *= kMix;
    }
    return true;
  }

  size_t bytes() const { return words_.capacity() * sizeof(uint64_t); }

 private:
  static constexpr size_t kLineBits = 512;
  static constexpr size_t kWordsPerLine = kLineBits / 64;
  // An odd multiplier: each product brings fresh high bits for the next probe.
  static constexpr uint64_t kMix = 0x9E3779B97F4A7C15ull;

  static uint64_t Hash(std::string_view key) {
    // Spread the library hash once more, so that the line (from the low
    // half) and the probes (from the high bits) are independent.
    const uint64_t h = std::hash<std::string_view>()(key);
    return (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ull | 1;
  }
  size_t LineOf(uint64_t h) const {
    // The high bits of a 64x64 product: a uniform line without a division.
    return static_cast<size_t>(
        (static_cast<unsigned __int128>(h & 0xFFFFFFFFull) * lines_) >> 32);
  }

  void Set(uint64_t h) {
    uint64_t* line = &words_[LineOf(h) * kWordsPerLine];
    for (int i = 0; i < kProbes; ++i) {
      const unsigned bit = static_cast<unsigned>(h >> (64 - 9));  // 0..511
      line[bit >> 6] |= uint64_t{1} << (bit & 63);
      h *= kMix;
    }
  }

  // Hashes of keys added whose bits are not set yet: a ring once full.
  static constexpr size_t kPending = 16;

  size_t lines_ = 0;
  std::vector<uint64_t> words_;
  uint64_t pending_[kPending] = {};
  size_t pending_count_ = 0;
  size_t pending_next_ = 0;
};

}  // namespace trovix::index::store::layered
