// Test helpers: byte strings written as spaced hexadecimal.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "engine/errors/format.h"

namespace trovix::index::upsidedown::testing {

// "76 07" -> the two bytes 0x76 0x07.
inline std::string Hex(std::string_view spaced) {
  std::string out;
  std::istringstream in{std::string(spaced)};
  std::string byte;
  while (in >> byte) {
    out.push_back(static_cast<char>(std::strtoul(byte.c_str(), nullptr, 16)));
  }
  return out;
}

inline std::string ToHex(std::string_view bytes) {
  return errors::HexSpaced(bytes);
}

}  // namespace trovix::index::upsidedown::testing
