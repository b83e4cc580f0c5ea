// Parses arbitrary text as a date. Must never crash; whatever is accepted
// must be a well-formed instant whose RFC 3339 form parses back to the same
// instant and zone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/analysis/datetime/optional/optional.h"
#include "engine/document/datetime_field.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto parser = trovix::analysis::datetime::optional::New();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = parser->ParseDateTime(text);
  if (!t.ok()) return 0;
  if (t->nanos < 0 || t->nanos > 999999999) std::abort();
  std::string again = trovix::document::FormatDateTime(*t);
  auto back = parser->ParseDateTime(again);
  if (!back.ok() || !(*back == *t)) std::abort();
  return 0;
}
