// TokenMap: a set of words, loaded from a small line-oriented text format.
//
// Format: each line is cut at its first '#' or '|' (the rest is a comment);
// what remains is split at runs of Unicode white space and every word is
// added as written (no case folding). Blank and comment-only lines add
// nothing; the last line needs no line feed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/errors/status.h"

namespace trovix::analysis {

// Thread-compatible while loading; immutable and safe to share across
// threads once loaded (the stop filter shares one read-only map).
class TokenMap {
 public:
  TokenMap() = default;
  TokenMap(const TokenMap& other);
  TokenMap& operator=(const TokenMap& other);
  TokenMap(TokenMap&&) noexcept = default;
  TokenMap& operator=(TokenMap&&) noexcept = default;

  // Reads the whole file `path` and loads it with LoadBytes. Fails with the
  // read error when the file cannot be read; the map is then unchanged.
  errors::Status LoadFile(const std::string& path);
  // Loads every line of `data` (lines end at '\n'; whatever follows the last
  // line feed is a line too). In-memory data cannot fail: always success.
  errors::Status LoadBytes(std::string_view data);
  // Adds the words of one line (line feed included or not).
  void LoadLine(std::string_view line);
  // Adds one word; adding it twice is harmless.
  void AddToken(std::string_view word);

  bool Contains(std::string_view word) const {
    return MayContain(word) && Find(word);
  }
  size_t size() const { return words_.size(); }

  struct WordHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>()(s);
    }
  };
  using Set = std::unordered_set<std::string, WordHash, std::equal_to<>>;
  const Set& words() const { return words_; }

 private:
  // A word's slot in the filter below: its length (capped) and first byte.
  static size_t FilterSlot(std::string_view word) {
    size_t length =
        word.size() < kFilterLengths ? word.size() : kFilterLengths - 1;
    unsigned first = word.empty() ? 0 : static_cast<unsigned char>(word[0]);
    return length * 256 + first;
  }
  // False when no word of this length and first byte was added: most terms
  // checked against a stop list are not in it, and this test is much cheaper
  // than hashing them.
  bool MayContain(std::string_view word) const {
    size_t slot = FilterSlot(word);
    return (filter_[slot / 64] >> (slot % 64)) & 1;
  }

  // Probes slots_ for `word`.
  bool Find(std::string_view word) const;
  // Adds a view of a newly inserted word to slots_, growing it as needed.
  void Index(std::string_view word);
  void Rebuild();

  static constexpr size_t kFilterLengths = 32;
  Set words_;
  std::array<uint64_t, kFilterLengths * 256 / 64> filter_{};
  // Open-addressing index over the words of words_ (views of its keys, whose
  // nodes never move), a power-of-two size at most half full; an empty slot
  // has a null data pointer. Lookups use it instead of words_, whose
  // prime-sized buckets and general-purpose hash cost more per probe.
  std::vector<std::string_view> slots_;
};

// An empty map.
std::shared_ptr<TokenMap> NewTokenMap();

}  // namespace trovix::analysis
