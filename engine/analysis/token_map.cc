#include "engine/analysis/token_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace trovix::analysis {

namespace {

// Length of the UTF-8 white-space character starting at s[i], or 0 when
// there is none there. White space is the Unicode White_Space property:
// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
size_t WhiteSpaceAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && left >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && left >= 3 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (c == 0xE2 && left >= 3) {
    if (b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 ||
                         b(2) == 0xA9 || b(2) == 0xAF)) {
      return 3;
    }
    if (b(1) == 0x81 && b(2) == 0x9F) return 3;
  }
  if (c == 0xE3 && left >= 3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

}  // namespace

std::shared_ptr<TokenMap> NewTokenMap() { return std::make_shared<TokenMap>(); }

errors::Status TokenMap::LoadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return errors::Errorf("open {}: {}", path, std::strerror(errno));
  }
  std::ostringstream data;
  data << in.rdbuf();
  if (in.bad()) {
    return errors::Errorf("read {}: {}", path, std::strerror(errno));
  }
  return LoadBytes(data.view());
}

errors::Status TokenMap::LoadBytes(std::string_view data) {
  size_t start = 0;
  while (start < data.size()) {
    size_t lf = data.find('\n', start);
    if (lf == std::string_view::npos) break;
    LoadLine(data.substr(start, lf + 1 - start));
    start = lf + 1;
  }
  LoadLine(data.substr(start));
  return errors::Status();
}

void TokenMap::LoadLine(std::string_view line) {
  line = line.substr(0, std::min(line.find('#'), line.find('|')));
  size_t i = 0;
  while (i < line.size()) {
    if (size_t ws = WhiteSpaceAt(line, i); ws > 0) {
      i += ws;
      continue;
    }
    size_t begin = i;
    while (i < line.size() && WhiteSpaceAt(line, i) == 0) ++i;
    AddToken(line.substr(begin, i - begin));
  }
}

void TokenMap::AddToken(std::string_view word) {
  words_.emplace(word);
  size_t slot = FilterSlot(word);
  filter_[slot / 64] |= uint64_t{1} << (slot % 64);
}

}  // namespace trovix::analysis
