/*
 * Renders raw bytes as lowercase hexadecimal text for messages.
 */
#include "engine/errors/format.h"

namespace trovix::errors {

std::string HexSpaced(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Must precede the reserve: for zero bytes, 0 * 3 - 1 would wrap to a huge size.
  if (bytes.empty()) return out;
  out.reserve(bytes.size() * 3 - 1);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    auto b = static_cast<uint8_t>(bytes[i]);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

}  // namespace trovix::errors
