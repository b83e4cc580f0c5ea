// The emulated batch: records sets, deletes and merges in memory for a store
// that has no batches of its own, collapsing merges as they are recorded.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/index/store/kvstore.h"

namespace trovix::index::store {

// One recorded set (V present, even empty) or delete (V absent).
struct op {
  std::string K;
  std::optional<std::string> V;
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
  void Merge(std::string key, std::string operand);

  // Key bytes to the ordered operands recorded for that key.
  std::unordered_map<std::string, std::vector<std::string>> Merges;
  std::shared_ptr<const MergeOperator> mo;
};

// A KVBatch that owns copies of everything recorded in it. A store that
// executes it reads `Ops` and `Merger.Merges`. One thread at a time.
class EmulatedBatch : public KVBatch {
 public:
  explicit EmulatedBatch(std::shared_ptr<const MergeOperator> mo);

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
};

// An EmulatedMerge with no operands and operator `mo`.
EmulatedMerge NewEmulatedMerge(std::shared_ptr<const MergeOperator> mo);

// An EmulatedBatch whose Ops has room for 1000 operations.
std::unique_ptr<EmulatedBatch> NewEmulatedBatch(
    std::shared_ptr<const MergeOperator> mo);

}  // namespace trovix::index::store
