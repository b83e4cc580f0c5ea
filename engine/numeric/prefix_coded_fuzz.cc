// Decodes arbitrary bytes as a prefix code. Whatever decodes must be a value
// with its low shift bits zero; coding it again under the decoded shift must
// give a well-formed code (right length, shift kept, every byte after the
// first below 0x80) that decodes to the same value, the same bytes through
// all three coding entry points, and a code below that of the next value of
// that shift.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/numeric/prefix_coded.h"

namespace {

using trovix::numeric::NewPrefixCodedInt64;

// The code of `value` under `shift`, checked for form; aborts on failure.
std::string Code(int64_t value, uint32_t shift) {
  auto code = NewPrefixCodedInt64(value, shift);
  if (!code.ok()) std::abort();
  const std::string_view b = code->bytes();
  if (b.size() != trovix::numeric::PrefixCodedLength(shift)) std::abort();
  auto s = code->Shift();
  if (!s.ok() || *s != shift) std::abort();
  for (size_t i = 1; i < b.size(); ++i) {
    if (static_cast<uint8_t>(b[i]) >= 0x80) std::abort();
  }
  return std::string(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view code(reinterpret_cast<const char*>(data), size);
  auto shift = trovix::numeric::Shift(code);
  auto value = trovix::numeric::Int64(code);
  if (shift.ok() != value.ok()) std::abort();
  if (!value.ok()) return 0;
  if (*shift >= 63) std::abort();
  const uint64_t low_bits = (uint64_t{1} << *shift) - 1;
  if ((static_cast<uint64_t>(*value) & low_bits) != 0) std::abort();

  const std::string again = Code(*value, *shift);
  auto back = trovix::numeric::Int64(again);
  if (!back.ok() || *back != *value) std::abort();

  // The other entry points write the same bytes, whether the scratch buffer
  // is big enough or not.
  std::array<char, trovix::numeric::kMaxPrefixCodedLength + 3> scratch{};
  for (size_t room : {size_t{0}, scratch.size()}) {
    auto pre = trovix::numeric::NewPrefixCodedInt64Prealloc(
        *value, *shift, std::span<char>(scratch.data(), room));
    if (!pre.ok() || pre->code != again) std::abort();
    if (room >= again.size() && pre->rest.size() != room - again.size()) {
      std::abort();
    }
  }
  std::string appended = "x";
  if (!trovix::numeric::AppendPrefixCodedInt64(&appended, *value, *shift)
           .ok() ||
      appended != "x" + again) {
    std::abort();
  }

  // Order: the next representable value of this shift codes strictly higher.
  const uint64_t step = uint64_t{1} << *shift;
  const uint64_t next = static_cast<uint64_t>(*value) + step;
  if (static_cast<int64_t>(next) > *value &&
      !(Code(static_cast<int64_t>(next), *shift) > again)) {
    std::abort();
  }
  return 0;
}
