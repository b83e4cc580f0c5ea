// FieldCache: field names to the 16-bit field indexes used in row keys, and
// back.
//
// Indexes are handed out 0, 1, 2, ... in the order in which names are first
// met; after names were loaded with AddExisting, new names continue after
// the largest loaded index. Thread-safe (one read-write lock): analysis
// workers resolve and create names concurrently, and two threads that meet a
// new name together get the same index.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/sync/mutex.h"

namespace trovix::index {

class FieldCache {
 public:
  // Index a reader uses for a field the index does not know.
  static constexpr uint16_t kMissingFieldIndex = 65535;

  FieldCache() = default;
  FieldCache(const FieldCache&) = delete;
  FieldCache& operator=(const FieldCache&) = delete;

  // (index, true) when `name` is known. Otherwise (0, false) when
  // `create_if_missing` is false, or (new index, false) after adding it.
  // More than 65536 names wrap around to index 0 again (16-bit indexes).
  std::pair<uint16_t, bool> FieldNamed(std::string_view name,
                                       bool create_if_missing);
  // Enters a name loaded from the store under its index.
  void AddExisting(std::string_view name, uint16_t index);
  // The name at `index`, or "" for an index never handed out.
  std::string FieldIndexed(uint16_t index) const;
  // Every slot up to the largest index, by index ("" where unassigned).
  std::vector<std::string> Names() const;

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>()(s);
    }
  };
  void AddLocked(std::string_view name, uint16_t index) REQUIRES(mutex_);

  mutable sync::SharedMutex mutex_;
  std::unordered_map<std::string, uint16_t, StringHash, std::equal_to<>>
      field_indexes_ GUARDED_BY(mutex_);
  std::vector<std::string> index_fields_ GUARDED_BY(mutex_);
  int last_field_index_ GUARDED_BY(mutex_) = -1;
};

// NewFieldCache: an empty cache.
inline std::unique_ptr<FieldCache> NewFieldCache() {
  return std::make_unique<FieldCache>();
}

}  // namespace trovix::index
