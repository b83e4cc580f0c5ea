/*
 * Converts count deltas to and from operand bytes and folds them onto a dictionary row's count.
 * PartialMerge writes its sum in the format FullMerge reads, so a combined operand can be merged
 * again.
 */
#include "engine/index/upsidedown/merge.h"

#include <cstdint>

#include "engine/index/upsidedown/row.h"

namespace trovix::index::upsidedown {

void PutDelta(char* buf, int64_t delta) {
  uint64_t u = static_cast<uint64_t>(delta);
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<char>(u >> (8 * i));
}

int64_t GetDelta(std::string_view operand) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) {
    // Going through uint8_t keeps a byte such as 0x80 from sign-extending, where char is signed,
    // and setting all the higher bits.
    u |= static_cast<uint64_t>(static_cast<uint8_t>(operand[i])) << (8 * i);
  }
  return static_cast<int64_t>(u);
}

bool upsideDownMerge::FullMerge(std::string_view key,
                                std::optional<std::string_view> existing,
                                std::span<const std::string> operands,
                                std::string* out) const {
  auto row = NewDictionaryRowK(key);
  if (!row.ok() || key.size() < 3) return false;
  if (existing && !existing->empty()) {
    auto count = dictionaryRowParseV(*existing);
    if (!count.ok()) return false;
    row->count = *count;
  }
  for (const std::string& operand : operands) {
    if (operand.size() < 8) return false;
    int64_t delta = GetDelta(operand);
    // Takes the magnitude without negating INT64_MIN, which would overflow. With delta -3 and
    // count 2, 2 + 1 = 3 exceeds 2, so the count becomes 0.
    if (delta < 0 && static_cast<uint64_t>(-(delta + 1)) + 1 > row->count) {
      row->count = 0;
    } else {
      // Unsigned wraparound does the subtraction: count 5 with delta -2 gives 3.
      row->count += static_cast<uint64_t>(delta);
    }
  }
  *out = row->Value();
  return true;
}

bool upsideDownMerge::PartialMerge(std::string_view, std::string_view left,
                                   std::string_view right,
                                   std::string* out) const {
  if (left.size() < 8 || right.size() < 8) return false;
  uint64_t sum = static_cast<uint64_t>(GetDelta(left)) +
                 static_cast<uint64_t>(GetDelta(right));
  out->resize(8);
  PutDelta(out->data(), static_cast<int64_t>(sum));
  return true;
}

std::string upsideDownMerge::Name() const { return "upsideDownMerge"; }

const std::shared_ptr<upsideDownMerge>& mergeOperator() {
  static const auto* instance =
      new std::shared_ptr<upsideDownMerge>(std::make_shared<upsideDownMerge>());
  return *instance;
}

}  // namespace trovix::index::upsidedown
