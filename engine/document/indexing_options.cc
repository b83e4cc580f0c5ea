/*
 * Turns an option set into text by testing its four low bits in turn, so 11 gives "INDEXED, STORE,
 * DV".
 */
#include "engine/document/indexing_options.h"

namespace trovix::document {

std::string IndexingOptions::String() const {
  static constexpr const char* kLabels[] = {"INDEXED", "STORE", "TV", "DV"};
  std::string out;
  for (int bit = 0; bit < 4; ++bit) {
    if ((bits_ & (1u << bit)) == 0) continue;
    if (!out.empty()) out += ", ";
    out += kLabels[bit];
  }
  return out;
}

}  // namespace trovix::document
