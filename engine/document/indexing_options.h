// How a field is indexed: a bit set of four options.
#pragma once

#include <cstdint>
#include <string>

namespace trovix::document {

// An integer bit set; a value type. Bits: 1 IndexField (terms enter the
// inverted index), 2 StoreField (the value is stored), 4 IncludeTermVectors
// (term locations are recorded), 8 DocValues (the field takes part in doc
// values).
class IndexingOptions {
 public:
  constexpr IndexingOptions() = default;
  constexpr explicit IndexingOptions(uint32_t bits) : bits_(bits) {}

  constexpr uint32_t bits() const { return bits_; }

  constexpr bool IsIndexed() const { return (bits_ & 1) != 0; }
  constexpr bool IsStored() const { return (bits_ & 2) != 0; }
  constexpr bool IncludeTermVectors() const { return (bits_ & 4) != 0; }
  constexpr bool IncludeDocValues() const { return (bits_ & 8) != 0; }

  // The set bits' labels in bit order, joined by ", ": "INDEXED", "STORE",
  // "TV", "DV" (5 renders as "INDEXED, TV"); no bits render as "".
  std::string String() const;

  constexpr IndexingOptions operator|(IndexingOptions o) const {
    return IndexingOptions(bits_ | o.bits_);
  }
  constexpr IndexingOptions& operator|=(IndexingOptions o) {
    bits_ |= o.bits_;
    return *this;
  }
  friend constexpr bool operator==(IndexingOptions, IndexingOptions) = default;

 private:
  uint32_t bits_ = 0;
};

inline constexpr IndexingOptions IndexField{1};
inline constexpr IndexingOptions StoreField{2};
inline constexpr IndexingOptions IncludeTermVectors{4};
inline constexpr IndexingOptions DocValues{8};

// Named defaults of the documents component. The index mapping computes its
// own options and does not use these.
inline constexpr IndexingOptions DefaultTextIndexingOptions{9};
inline constexpr IndexingOptions DefaultDateTimeIndexingOptions{11};
inline constexpr IndexingOptions DefaultNumericIndexingOptions{11};
inline constexpr IndexingOptions DefaultBooleanIndexingOptions{11};
inline constexpr IndexingOptions DefaultCompositeIndexingOptions{1};

}  // namespace trovix::document
