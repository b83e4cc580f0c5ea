#include "engine/index/store/emulated_batch.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <utility>

namespace trovix::index::store {

namespace {
// The recorded-operation list starts with room for this many operations.
constexpr size_t kInitialOps = 1000;
}  // namespace

size_t MergeTable::Slot(std::string_view key) const {
  const size_t mask = buckets_.size() - 1;
  size_t i = std::hash<std::string_view>()(key) & mask;
  while (buckets_[i] != 0 && entries_[buckets_[i] - 1].key != key) {
    i = (i + 1) & mask;
  }
  return i;
}

void MergeTable::Grow() {
  // At most half full, so that probes stay short.
  std::vector<uint32_t> old;
  old.swap(buckets_);
  buckets_.assign(std::max<size_t>(64, old.size() * 2), 0);
  for (size_t e = 0; e < size_; ++e) buckets_[Slot(entries_[e].key)] = e + 1;
}

MergeTable::Entry& MergeTable::FindOrAdd(std::string_view key, bool* inserted) {
  if (2 * (size_ + 1) > buckets_.size()) Grow();
  size_t slot = Slot(key);
  if (buckets_[slot] != 0) {
    *inserted = false;
    return entries_[buckets_[slot] - 1];
  }
  *inserted = true;
  if (size_ == entries_.size()) entries_.emplace_back();
  Entry& e = entries_[size_++];
  e.key.assign(key);
  e.operands.clear();
  buckets_[slot] = static_cast<uint32_t>(size_);
  return e;
}

const std::vector<std::string>* MergeTable::Find(std::string_view key) const {
  if (size_ == 0) return nullptr;
  size_t slot = Slot(key);
  return buckets_[slot] == 0 ? nullptr : &entries_[buckets_[slot] - 1].operands;
}

const std::vector<std::string>& MergeTable::at(std::string_view key) const {
  const std::vector<std::string>* operands = Find(key);
  if (operands == nullptr) throw std::out_of_range("no merge for this key");
  return *operands;
}

void MergeTable::clear() {
  if (size_ == 0) return;
  size_ = 0;
  std::fill(buckets_.begin(), buckets_.end(), 0);
}

void EmulatedMerge::Merge(std::string_view key, std::string_view operand) {
  bool inserted;
  MergeTable::Entry& entry = Merges.FindOrAdd(key, &inserted);
  std::vector<std::string>& operands = entry.operands;
  if (!inserted && !operands.empty() && mo != nullptr) {
    combined_.clear();
    if (mo->PartialMerge(entry.key, operands.back(), operand, &combined_)) {
      operands.back().swap(combined_);
      return;
    }
  }
  operands.emplace_back(operand);
}

namespace {
// Set once this thread's Spare is destroyed (at thread exit): a batch that
// outlives it (say, held by a static object) neither takes from it nor
// gives back to it. Trivially destructible, so it stays readable.
thread_local bool spare_gone = false;

// What the last batch destroyed on this thread leaves to the next one.
struct Spare {
  ~Spare() { spare_gone = true; }
  std::vector<op> ops;
  std::unique_ptr<char[]> chunk;
  MergeTable merges;
};
thread_local Spare spare;

std::vector<op> TakeSpareOps() {
  return spare_gone ? std::vector<op>() : std::move(spare.ops);
}
// Larger operation lists and merge tables are not kept.
constexpr size_t kMaxSpareOps = 1 << 14;
constexpr size_t kMaxSpareMerges = 1 << 12;
}  // namespace

EmulatedBatch::EmulatedBatch(std::shared_ptr<const MergeOperator> mo)
    : Ops(TakeSpareOps()), Merger(std::move(mo)) {
  Ops.clear();
  Ops.reserve(kInitialOps);
  if (!spare_gone) {
    if (spare.chunk) chunks_.push_back(std::move(spare.chunk));
    Merger.Merges = std::move(spare.merges);
    spare.merges = MergeTable();
    Merger.Merges.clear();
  }
}

EmulatedBatch::~EmulatedBatch() {
  if (spare_gone) return;
  if (Ops.capacity() <= kMaxSpareOps && spare.ops.capacity() == 0) {
    Ops.clear();
    spare.ops = std::move(Ops);
  }
  if (!chunks_.empty() && !spare.chunk) spare.chunk = std::move(chunks_[0]);
  if (Merger.Merges.capacity() <= kMaxSpareMerges &&
      spare.merges.capacity() == 0) {
    Merger.Merges.clear();
    spare.merges = std::move(Merger.Merges);
  }
}

std::string_view EmulatedBatch::Keep(std::string_view bytes) {
  char* copy;
  if (bytes.size() > kBigBytes) {
    big_.push_back(std::unique_ptr<char[]>(new char[bytes.size()]));
    copy = big_.back().get();
  } else {
    if (chunks_.empty()) {
      chunks_.push_back(std::unique_ptr<char[]>(new char[kChunkBytes]));
      chunk_ = used_ = 0;
    } else if (used_ + bytes.size() > kChunkBytes) {
      // The next chunk, reusing one that a Reset left.
      if (++chunk_ == chunks_.size()) {
        chunks_.push_back(std::unique_ptr<char[]>(new char[kChunkBytes]));
      }
      used_ = 0;
    }
    copy = chunks_[chunk_].get() + used_;
    used_ += bytes.size();
  }
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  return {copy, bytes.size()};
}

void EmulatedBatch::Set(std::string_view key, std::string_view value) {
  std::string_view k = Keep(key);
  Ops.push_back(op{k, Keep(value)});
}

void EmulatedBatch::Delete(std::string_view key) {
  Ops.push_back(op{Keep(key), std::nullopt});
}

void EmulatedBatch::Merge(std::string_view key, std::string_view operand) {
  Merger.Merge(key, operand);
}

void EmulatedBatch::Reset() {
  Ops.clear();
  // Nothing refers to the recorded bytes any more (merges keep their own),
  // so the chunks are filled again from the first.
  chunk_ = used_ = 0;
  big_.clear();
}

errors::Status EmulatedBatch::Close() { return errors::Status(); }

EmulatedMerge NewEmulatedMerge(std::shared_ptr<const MergeOperator> mo) {
  return EmulatedMerge(std::move(mo));
}

std::unique_ptr<EmulatedBatch> NewEmulatedBatch(
    std::shared_ptr<const MergeOperator> mo) {
  return std::make_unique<EmulatedBatch>(std::move(mo));
}

}  // namespace trovix::index::store
