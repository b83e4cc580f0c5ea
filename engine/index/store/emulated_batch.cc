#include "engine/index/store/emulated_batch.h"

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

EmulatedBatch::EmulatedBatch(std::shared_ptr<const MergeOperator> mo)
    : Merger(std::move(mo)) {
  Ops.reserve(kInitialOps);
}

void EmulatedBatch::Set(std::string_view key, std::string_view value) {
  Ops.push_back(op{std::string(key), std::string(value)});
}

void EmulatedBatch::Delete(std::string_view key) {
  Ops.push_back(op{std::string(key), std::nullopt});
}

void EmulatedBatch::Merge(std::string_view key, std::string_view operand) {
  Merger.Merge(std::string(key), std::string(operand));
}

void EmulatedBatch::Reset() { Ops.clear(); }

errors::Status EmulatedBatch::Close() { return errors::Status(); }

EmulatedMerge NewEmulatedMerge(std::shared_ptr<const MergeOperator> mo) {
  return EmulatedMerge(std::move(mo));
}

std::unique_ptr<EmulatedBatch> NewEmulatedBatch(
    std::shared_ptr<const MergeOperator> mo) {
  return std::make_unique<EmulatedBatch>(std::move(mo));
}

}  // namespace trovix::index::store
