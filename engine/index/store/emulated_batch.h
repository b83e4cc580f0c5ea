// The emulated batch: records sets, deletes and merges in memory for a store
// that has no batches of its own, collapsing merges as they are recorded.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/index/store/kvstore.h"

namespace trovix::index::store {

// One recorded set (V present, even empty) or delete (V absent). The views
// point into copies the batch owns and live as long as the batch.
struct op {
  std::string_view K;
  std::optional<std::string_view> V;
};

// The merge operands of a batch, per key: a hash table over entries kept in
// the order their keys were first merged. Entries (and the room of their key
// and operand lists) are reused from one batch to the next on a thread, so
// that recording the merges of a typical index update allocates nothing.
// One thread at a time.
class MergeTable {
 public:
  struct Entry {
    std::string key;
    std::vector<std::string> operands;  // in recording order
  };

  MergeTable() = default;
  MergeTable(const MergeTable&) = default;
  MergeTable& operator=(const MergeTable&) = default;
  MergeTable(MergeTable&& other) noexcept
      : entries_(std::move(other.entries_)),
        size_(std::exchange(other.size_, 0)),
        buckets_(std::move(other.buckets_)) {}
  MergeTable& operator=(MergeTable&& other) noexcept {
    entries_ = std::move(other.entries_);
    size_ = std::exchange(other.size_, 0);
    buckets_ = std::move(other.buckets_);
    return *this;
  }

  // The entry of `key`, added with no operands when there is none;
  // `*inserted` tells which. The reference lives until the next FindOrAdd.
  Entry& FindOrAdd(std::string_view key, bool* inserted);

  // The operands of `key`, or null when it has no entry.
  const std::vector<std::string>* Find(std::string_view key) const;

  // The operands of `key`. Throws std::out_of_range when it has no entry.
  const std::vector<std::string>& at(std::string_view key) const;
  size_t count(std::string_view key) const { return Find(key) ? 1 : 0; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The entries in the order their keys were first merged.
  const Entry* begin() const { return entries_.data(); }
  const Entry* end() const { return entries_.data() + size_; }

  // Forgets every entry, keeping the room.
  void clear();

  // Room kept for reuse, in entries.
  size_t capacity() const { return entries_.size(); }

 private:
  size_t Slot(std::string_view key) const;
  void Grow();

  std::vector<Entry> entries_;  // [0, size_) live; the rest is spare room
  size_t size_ = 0;
  // Open addressing, a power of two in size: 0 is an empty bucket, i + 1
  // stands for entries_[i].
  std::vector<uint32_t> buckets_;
};

// The merge operands recorded per key, collapsed through the operator's
// PartialMerge as they arrive. One thread at a time.
class EmulatedMerge {
 public:
  // `mo` may be null: operands are then kept one by one.
  explicit EmulatedMerge(std::shared_ptr<const MergeOperator> mo)
      : mo(std::move(mo)) {}

  // Records `operand` for `key`: combined with the key's last operand when
  // PartialMerge succeeds, appended otherwise.
  void Merge(std::string_view key, std::string_view operand);

  // Key bytes to the ordered operands recorded for that key.
  MergeTable Merges;
  std::shared_ptr<const MergeOperator> mo;

 private:
  std::string combined_;  // PartialMerge's output, reused
};

// A KVBatch that owns copies of everything recorded in it. A store that
// executes it reads `Ops` and `Merger.Merges`. One thread at a time.
class EmulatedBatch : public KVBatch {
 public:
  explicit EmulatedBatch(std::shared_ptr<const MergeOperator> mo);
  ~EmulatedBatch() override;
  EmulatedBatch(const EmulatedBatch&) = delete;
  EmulatedBatch& operator=(const EmulatedBatch&) = delete;

  void Set(std::string_view key, std::string_view value) override;
  void Delete(std::string_view key) override;
  void Merge(std::string_view key, std::string_view operand) override;
  // Empties `Ops`; the operands accumulated in `Merger` stay.
  void Reset() override;
  // Nothing to release; never fails.
  errors::Status Close() override;

  // The sets and deletes in recorded order.
  std::vector<op> Ops;
  EmulatedMerge Merger;

 private:
  // Copies `bytes` into storage that lives as long as the batch.
  std::string_view Keep(std::string_view bytes);

  // Recorded bytes go into chunks that never move. The operation list and
  // the first chunk are handed from one batch to the next on the same
  // thread, so a typical index update allocates nothing for its operations
  // (and the allocator does not have to find 1000 operations' room anew).
  static constexpr size_t kChunkBytes = 16384;
  // Bytes larger than this get a block of their own.
  static constexpr size_t kBigBytes = kChunkBytes / 4;
  std::vector<std::unique_ptr<char[]>> chunks_;  // kChunkBytes each
  size_t chunk_ = 0;  // the chunk being filled (when chunks_ is not empty)
  size_t used_ = 0;   // bytes of it in use
  std::vector<std::unique_ptr<char[]>> big_;
};

// An EmulatedMerge with no operands and operator `mo`.
EmulatedMerge NewEmulatedMerge(std::shared_ptr<const MergeOperator> mo);

// An EmulatedBatch whose Ops has room for 1000 operations.
std::unique_ptr<EmulatedBatch> NewEmulatedBatch(
    std::shared_ptr<const MergeOperator> mo);

}  // namespace trovix::index::store
