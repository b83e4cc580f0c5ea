// Per-field term statistics: what the inverted index turns into postings.
//
// `TokenFrequency` counts the terms of one token stream and, when term
// vectors are wanted, records every occurrence as a `TokenLocation`.
// `TokenFrequencies::MergeAll` folds the statistics of one field into those
// of a composite field, tagging every merged occurrence with its source
// field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/analysis/token.h"

namespace trovix::analysis {

class TokenFrequencies;

// One occurrence of a term, kept only when term vectors are requested.
struct TokenLocation {
  // Empty when built by TokenFrequency; set by MergeAll to the name of the
  // field the occurrence came from.
  std::string Field;
  // The array positions of the field value the token came from. Views a copy
  // of the caller's list made once per TokenFrequency call and shared by
  // every location of that call; owned by the TokenFrequencies holding the
  // location.
  std::span<const uint64_t> ArrayPositions;
  int64_t Start = 0;
  int64_t End = 0;
  int64_t Position = 0;

  // Estimated footprint in bytes.
  size_t Size() const;
};

// Statistics of one term in one field.
class TokenFreq {
 public:
  // The term. Views the key the owning TokenFrequencies stores it under (the
  // one copy made of the term), so it lives as long as that map.
  std::string_view Term;
  // One per occurrence, in token-stream order; empty without term vectors.
  // The records are owned by the TokenFrequencies the entry belongs to.
  std::vector<TokenLocation*> Locations;

  // Number of occurrences.
  int64_t Frequency() const { return frequency_; }

  // Estimated footprint in bytes.
  size_t Size() const;

 private:
  friend class TokenFrequencies;
  friend TokenFrequencies TokenFrequency(const TokenStream&,
                                         std::span<const uint64_t>, bool);
  int64_t frequency_ = 0;
};

// Hash map from term to its statistics. Iteration order is unspecified.
// Move-only (entries view their own keys). One thread at a time.
class TokenFrequencies {
 public:
  struct TermHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>()(s);
    }
  };
  using Map =
      std::unordered_map<std::string, TokenFreq, TermHash, std::equal_to<>>;

  TokenFrequencies() = default;
  TokenFrequencies(TokenFrequencies&&) noexcept = default;
  TokenFrequencies& operator=(TokenFrequencies&&) noexcept = default;
  TokenFrequencies(const TokenFrequencies&) = delete;
  TokenFrequencies& operator=(const TokenFrequencies&) = delete;

  // Number of distinct terms.
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  // The entry for `term`, or nullptr.
  const TokenFreq* Find(std::string_view term) const;
  TokenFreq* Find(std::string_view term);

  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }
  Map::iterator begin() { return map_.begin(); }
  Map::iterator end() { return map_.end(); }

  // Merges `other` into this map: every location of `other` gets
  // Field = remoteField (the records are shared, so `other` sees the change
  // too); a known term gets `other`'s locations appended after its own and
  // its frequency added; an unknown term gets a new entry with a new list of
  // the same location records. This map also takes shared ownership of the
  // location storage of `other`, so `other` may be destroyed afterwards.
  void MergeAll(std::string_view remoteField, TokenFrequencies& other);

  // Estimated footprint in bytes.
  size_t Size() const;

 private:
  friend TokenFrequencies TokenFrequency(const TokenStream&,
                                         std::span<const uint64_t>, bool);
  // The locations of one TokenFrequency call and the array positions they
  // share.
  struct LocationBlock {
    std::vector<uint64_t> array_positions;
    std::unique_ptr<TokenLocation[]> locations;
  };

  Map map_;
  // Every block that locations in map_ point into, including those merged in
  // from other maps.
  std::vector<std::shared_ptr<LocationBlock>> blocks_;
};

// Counts the terms of `tokens`. The map is sized for the token count up
// front; with `includeTermVectors` all locations are allocated as one block
// of one record per token, each carrying `arrayPositions` (copied once) and
// the token's offsets and position. The sum of the frequencies equals the
// number of tokens. The result does not refer to `tokens` or its bytes.
TokenFrequencies TokenFrequency(const TokenStream& tokens,
                                std::span<const uint64_t> arrayPositions,
                                bool includeTermVectors);

}  // namespace trovix::analysis
