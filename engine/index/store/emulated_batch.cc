#include "engine/index/store/emulated_batch.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace trovix::index::store {

namespace {
// The recorded-operation list starts with room for this many operations.
constexpr size_t kInitialOps = 1000;
}  // namespace

void EmulatedMerge::Merge(std::string key, std::string operand) {
  auto [it, inserted] = Merges.try_emplace(std::move(key));
  std::vector<std::string>& operands = it->second;
  if (!inserted && !operands.empty() && mo != nullptr) {
    std::string combined;
    if (mo->PartialMerge(it->first, operands.back(), operand, &combined)) {
      operands.back() = std::move(combined);
      return;
    }
  }
  operands.push_back(std::move(operand));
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
};
thread_local Spare spare;

std::vector<op> TakeSpareOps() {
  return spare_gone ? std::vector<op>() : std::move(spare.ops);
}
// Larger operation lists are not kept.
constexpr size_t kMaxSpareOps = 1 << 14;
}  // namespace

EmulatedBatch::EmulatedBatch(std::shared_ptr<const MergeOperator> mo)
    : Ops(TakeSpareOps()), Merger(std::move(mo)) {
  Ops.clear();
  Ops.reserve(kInitialOps);
  if (!spare_gone && spare.chunk) chunks_.push_back(std::move(spare.chunk));
  // Room for the merges of a typical update, so that recording them does
  // not rehash.
  Merger.Merges.reserve(64);
}

EmulatedBatch::~EmulatedBatch() {
  if (spare_gone) return;
  if (Ops.capacity() <= kMaxSpareOps && spare.ops.capacity() == 0) {
    Ops.clear();
    spare.ops = std::move(Ops);
  }
  if (!chunks_.empty() && !spare.chunk) spare.chunk = std::move(chunks_[0]);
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
  Merger.Merge(std::string(key), std::string(operand));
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
