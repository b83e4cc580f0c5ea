// Parses arbitrary text as a date: never crashes, and whatever is accepted
// is a well-formed instant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "engine/analysis/datetime/optional/optional.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto parser = trovix::analysis::datetime::optional::New();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = parser->ParseDateTime(text);
  if (!t.ok()) return 0;
  if (t->nanos < 0 || t->nanos > 999999999) std::abort();
  // A date-only text has no time part and no zone.
  if (size == 10 && (t->seconds % 86400 != 0 || t->utc_offset_seconds != 0)) {
    std::abort();
  }
  return 0;
}
