// The merge operator of the "upside_down" index: dictionary counts change by
// merge operands instead of being read and rewritten.
//
// An operand is a signed 64-bit delta, little-endian two's complement, in its
// first 8 bytes (the index hands the store 10 bytes, the last two zero).
// Stateless and thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/index/store/kvstore.h"

namespace trovix::index::upsidedown {

class upsideDownMerge final : public store::MergeOperator {
 public:
  // Folds the deltas onto the stored count (absent or empty: 0). A negative
  // delta larger than the count leaves 0, so a count never goes below 0.
  // Fails (false) on a stored count it cannot read, an operand shorter than
  // 8 bytes or a key shorter than 3 bytes.
  bool FullMerge(std::string_view key, std::optional<std::string_view> existing,
                 std::span<const std::string> operands,
                 std::string* out) const override;
  // The sum of both deltas as one 8-byte operand; false when an operand is
  // shorter than 8 bytes.
  bool PartialMerge(std::string_view key, std::string_view left,
                    std::string_view right, std::string* out) const override;
  // "upsideDownMerge".
  std::string Name() const override;
};

// The one instance handed to the store when an index opens.
const std::shared_ptr<upsideDownMerge>& mergeOperator();

// Operand helpers: 8 bytes little-endian.
void PutDelta(char* buf, int64_t delta);
int64_t GetDelta(std::string_view operand);

}  // namespace trovix::index::upsidedown
