// A merge operator for tests and benchmarks: values and operands are signed
// 64-bit counts, 8 bytes little-endian; merging adds them. An operand or a
// stored value of any other size cannot be folded (FullMerge answers false)
// nor combined (PartialMerge answers false), which lets a test provoke a
// merge failure.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/index/store/kvstore.h"

namespace trovix::index::store::testutil {

inline std::string EncodeCount(int64_t v) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &v, 8);
  return s;
}

inline std::optional<int64_t> DecodeCount(std::string_view s) {
  if (s.size() != 8) return std::nullopt;
  int64_t v;
  std::memcpy(&v, s.data(), 8);
  return v;
}

class SumMerge : public MergeOperator {
 public:
  bool FullMerge(std::string_view, std::optional<std::string_view> existing,
                 std::span<const std::string> operands,
                 std::string* out) const override {
    int64_t sum = 0;
    if (existing) {
      std::optional<int64_t> v = DecodeCount(*existing);
      if (!v) return false;
      sum = *v;
    }
    for (const std::string& operand : operands) {
      std::optional<int64_t> v = DecodeCount(operand);
      if (!v) return false;
      sum = static_cast<int64_t>(static_cast<uint64_t>(sum) +
                                 static_cast<uint64_t>(*v));
    }
    *out = EncodeCount(sum);
    return true;
  }

  bool PartialMerge(std::string_view, std::string_view left,
                    std::string_view right, std::string* out) const override {
    std::optional<int64_t> l = DecodeCount(left), r = DecodeCount(right);
    if (!l || !r) return false;
    *out = EncodeCount(static_cast<int64_t>(static_cast<uint64_t>(*l) +
                                            static_cast<uint64_t>(*r)));
    return true;
  }

  std::string Name() const override { return "sum"; }
};

}  // namespace trovix::index::store::testutil
