// Loads arbitrary bytes as a token map and checks what any load must give:
// no empty word, no word holding a comment mark or ASCII white space, and
// every loaded word found again by Contains.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/analysis/token_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  trovix::analysis::TokenMap m;
  if (!m.LoadBytes(text).ok()) std::abort();
  for (const std::string& w : m.words()) {
    if (w.empty()) std::abort();
    if (w.find_first_of("#| \t\n\v\f\r") != std::string::npos) std::abort();
    if (!m.Contains(w)) std::abort();
  }
  return 0;
}
