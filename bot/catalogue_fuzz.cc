// Feeds arbitrary bytes to the catalogue decoder: it must return records or
// an error, never crash or throw, and decoding must be deterministic.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bot/catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto first = quotebot::DecodeCatalogue(bytes);
  auto second = quotebot::DecodeCatalogue(bytes);
  if (first.ok() != second.ok()) __builtin_trap();
  if (first.ok() && *first != *second) __builtin_trap();
  return 0;
}
