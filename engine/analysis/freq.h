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
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>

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

// The locations of one term, in token-stream order: a list of references
// whose storage belongs to the TokenFrequencies holding the entry.
class TokenLocationList {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }
  TokenLocation* operator[](size_t i) const { return data_[i]; }
  TokenLocation* const* begin() const { return data_; }
  TokenLocation* const* end() const { return data_ + size_; }

 private:
  friend class TokenFrequencies;
  friend TokenFrequencies TokenFrequency(const TokenStream&,
                                         std::span<const uint64_t>, bool);
  TokenLocation** data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
};

// The key of an entry: the term's bytes, viewing storage owned by the
// TokenFrequencies (the one copy made of the term). Converts to std::string
// for callers that keep a copy.
class TermKey : public std::string_view {
 public:
  constexpr explicit TermKey(std::string_view bytes)
      : std::string_view(bytes) {}
  operator std::string() const { return std::string(data(), size()); }
};

// Statistics of one term in one field.
class TokenFreq {
 public:
  // The term. Views the key the owning TokenFrequencies stores it under (the
  // one copy made of the term), so it lives as long as that map.
  std::string_view Term;
  // One per occurrence, in token-stream order; empty without term vectors.
  // The records are owned by the TokenFrequencies the entry belongs to.
  TokenLocationList Locations;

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

// Hash map from term to its statistics. Iteration order is unspecified (it
// is, in fact, the order in which terms were first inserted). Move-only
// (entries view their own keys); entries keep their address until the map
// is destroyed. One thread at a time.
//
// All of a map's entries, keys, location lists and its hash index live in a
// few large blocks the map owns (one, for a map made by TokenFrequency or by
// merging into an empty map), so counting a field costs no allocation per
// term.
class TokenFrequencies {
 public:
  using value_type = std::pair<const TermKey, TokenFreq>;

  // Walks the entries; valid until the map is changed or destroyed.
  template <class V>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = TokenFrequencies::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = V*;
    using reference = V&;

    Iterator() = default;
    V& operator*() const { return **at_; }
    V* operator->() const { return *at_; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++at_;
      return old;
    }
    bool operator==(const Iterator&) const = default;

   private:
    friend class TokenFrequencies;
    explicit Iterator(value_type* const* at) : at_(at) {}
    value_type* const* at_ = nullptr;
  };
  using iterator = Iterator<value_type>;
  using const_iterator = Iterator<const value_type>;

  TokenFrequencies() = default;
  ~TokenFrequencies();
  TokenFrequencies(TokenFrequencies&& other) noexcept;
  TokenFrequencies& operator=(TokenFrequencies&& other) noexcept;
  TokenFrequencies(const TokenFrequencies&) = delete;
  TokenFrequencies& operator=(const TokenFrequencies&) = delete;

  // Number of distinct terms.
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The entry for `term`, or nullptr.
  const TokenFreq* Find(std::string_view term) const;
  TokenFreq* Find(std::string_view term);

  const_iterator begin() const { return const_iterator(entries_); }
  const_iterator end() const { return const_iterator(entries_ + size_); }
  iterator begin() { return iterator(entries_); }
  iterator end() { return iterator(entries_ + size_); }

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
  struct Chunk;
  struct LocationBlock;
  struct BlockRef;
  // One slot of the open-addressing index: the upper half of the term's
  // hash and 1 + the entry's number in entries_ (0: empty slot).
  struct Slot {
    uint32_t hash;
    uint32_t entry;
  };

  // `bytes` of storage aligned for any of the map's records, from the
  // current block or a new one of at least `bytes` + `reserve`.
  void* Allocate(size_t bytes, size_t reserve = 0);
  template <class T>
  T* AllocateArray(size_t n, size_t reserve = 0) {
    return static_cast<T*>(Allocate(n * sizeof(T), reserve));
  }
  // The index sized for `terms` entries (entries_ and slots_ of room for
  // them), taken from a new block of at least `extra` more bytes.
  void Reserve(size_t terms, size_t extra);
  // Makes room for one more entry, growing entries_ and slots_ if needed.
  void Grow();
  // The number (place in entries_) of the entry for `term`, whose hash is
  // `hash`; or, when there is none, ~0 and in `*slot` the free slot where it
  // would go. Requires: the index is set up (entry_capacity_ > 0).
  size_t Lookup(std::string_view term, uint64_t hash, size_t* slot) const;
  // Adds an entry for `term` (whose bytes are copied) at `slot` and returns
  // its number. Requires: size_ < entry_capacity_.
  size_t Insert(std::string_view term, uint64_t hash, size_t slot);
  // Takes a reference to `block` (of another map or a new one).
  void AddBlock(LocationBlock* block);
  void Release();

  Chunk* chunks_ = nullptr;  // owned; the newest first
  char* free_ = nullptr;     // the unused tail of chunks_: [free_, limit_)
  char* limit_ = nullptr;
  value_type** entries_ = nullptr;  // in insertion order; size_ used
  size_t size_ = 0;
  size_t entry_capacity_ = 0;
  Slot* slots_ = nullptr;  // slot_mask_ + 1 of them, a power of two
  size_t slot_mask_ = 0;
  size_t key_bytes_ = 0;        // of all keys
  size_t location_refs_ = 0;    // sum of the location list sizes
  BlockRef* blocks_ = nullptr;  // every block locations here point into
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
