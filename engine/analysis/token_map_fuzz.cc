// Loads arbitrary bytes as a token map and checks what any load must give:
// no empty word, no word holding a comment mark or white space, every word
// taken from the input and found again by Contains. On ASCII input the words
// are exactly those of a plain model of the format. Contains agrees with the
// word set on every field of the input (comments included, so absent words
// are probed too), on the original and on a copy, and loading the same bytes
// again adds nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/analysis/token_map.h"

namespace {

constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// The fields of `s` between runs of ASCII white space.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while ((i = s.find_first_not_of(kAsciiSpace, i)) != std::string_view::npos) {
    size_t j = s.find_first_of(kAsciiSpace, i);
    if (j == std::string_view::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The words of ASCII `data`: each line cut at '#' or '|', then split.
std::set<std::string> AsciiModel(std::string_view data) {
  std::set<std::string> out;
  size_t start = 0;
  while (start <= data.size()) {
    size_t nl = data.find('\n', start);
    if (nl == std::string_view::npos) nl = data.size();
    std::string_view line = data.substr(start, nl - start);
    line = line.substr(0, line.find_first_of("#|"));
    for (std::string_view w : Fields(line)) out.emplace(w);
    start = nl + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  trovix::analysis::TokenMap m;
  if (!m.LoadBytes(text).ok()) std::abort();
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  for (const std::string& w : m.words()) {
    if (w.empty()) std::abort();
    if (w.find_first_of("#|") != std::string::npos) std::abort();
    if (w.find_first_of(kAsciiSpace) != std::string::npos) std::abort();
    // U+0085 and U+00A0, the white space of two bytes in UTF-8.
    if (w.find("\xc2\x85") != std::string::npos ||
        w.find("\xc2\xa0") != std::string::npos) {
      std::abort();
    }
    if (text.find(w) == std::string_view::npos) std::abort();
    if (!m.Contains(w)) std::abort();
  }
  if (ascii) {
    const std::set<std::string> want = AsciiModel(text);
    if (want.size() != m.size()) std::abort();
    for (const std::string& w : want) {
      if (m.words().count(w) != 1) std::abort();
    }
  }

  const trovix::analysis::TokenMap copy(m);
  const size_t before = m.size();
  if (!m.LoadBytes(text).ok() || m.size() != before) std::abort();
  for (std::string_view probe : Fields(text)) {
    for (std::string_view p :
         {probe, probe.substr(0, probe.size() / 2), probe.substr(1)}) {
      const bool in = m.words().count(std::string(p)) == 1;
      if (m.Contains(p) != in || copy.Contains(p) != in) std::abort();
    }
  }
  return 0;
}
