/*
 * Maps field names to indexes and back through a hash map and a vector that AddLocked updates
 * together under the writer lock. Lookups of known names share the lock; FieldNamed takes it
 * exclusively just to add one.
 */
#include "engine/index/field_cache.h"

namespace trovix::index {

std::pair<uint16_t, bool> FieldCache::FieldNamed(std::string_view name,
                                                 bool create_if_missing) {
  {
    sync::SharedLock lock(mutex_);
    auto it = field_indexes_.find(name);
    if (it != field_indexes_.end()) return {it->second, true};
  }
  if (!create_if_missing) return {0, false};
  sync::WriterLock lock(mutex_);
  // Another thread may have added the name between the two locks.
  auto it = field_indexes_.find(name);
  if (it != field_indexes_.end()) return {it->second, true};
  // The counter starts at -1, so the first name gets 0.
  uint16_t index = static_cast<uint16_t>(last_field_index_ + 1);
  AddLocked(name, index);
  return {index, false};
}

void FieldCache::AddExisting(std::string_view name, uint16_t index) {
  sync::WriterLock lock(mutex_);
  AddLocked(name, index);
}

void FieldCache::AddLocked(std::string_view name, uint16_t index) {
  field_indexes_.insert_or_assign(std::string(name), index);
  if (index_fields_.size() < static_cast<size_t>(index) + 1) {
    // Slots grow with slack: index 0 makes 16, index 16 makes 32. The vector's size therefore says
    // nothing about how many names exist.
    index_fields_.resize(static_cast<size_t>(index) + 16);
  }
  index_fields_[index] = std::string(name);
  // Loading index 5 and then 2 leaves 5 here, so the next new name gets 6.
  if (static_cast<int>(index) > last_field_index_) last_field_index_ = index;
}

std::string FieldCache::FieldIndexed(uint16_t index) const {
  sync::SharedLock lock(mutex_);
  if (index >= index_fields_.size()) return std::string();
  return index_fields_[index];
}

std::vector<std::string> FieldCache::Names() const {
  sync::SharedLock lock(mutex_);
  // Cuts off the slack slots; an empty cache gives -1 + 1 = 0 names.
  return std::vector<std::string>(
      index_fields_.begin(), index_fields_.begin() + (last_field_index_ + 1));
}

}  // namespace trovix::index
