// Decodes arbitrary bytes as a prefix code, and checks that coding the
// decoded value again under the decoded shift gives a code that decodes to
// the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/numeric/prefix_coded.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view code(reinterpret_cast<const char*>(data), size);
  auto shift = trovix::numeric::Shift(code);
  auto value = trovix::numeric::Int64(code);
  if (shift.ok() != value.ok()) std::abort();
  if (!value.ok()) return 0;
  auto again = trovix::numeric::NewPrefixCodedInt64(*value, *shift);
  if (!again.ok()) std::abort();
  auto back = again->Int64();
  if (!back.ok() || *back != *value) std::abort();
  return 0;
}
