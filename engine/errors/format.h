// Formatting helpers for the message conventions the engine uses:
// "% x" prints bytes as two-digit hexadecimal numbers separated by blanks;
// "%v" of a list prints its elements between square brackets separated by
// blanks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace trovix::errors {

// "% x": `bytes` as "0a ff 00"; empty input gives "".
std::string HexSpaced(std::string_view bytes);
inline std::string HexSpaced(std::span<const uint8_t> bytes) {
  return HexSpaced(std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                    bytes.size()));
}

// "%v" of a list: "[a b c]", each element formatted with fmt's "{}".
template <class Range>
std::string FormatList(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ' ';
    first = false;
    fmt::format_to(std::back_inserter(out), "{}", item);
  }
  out += ']';
  return out;
}

}  // namespace trovix::errors
