// The failure messages the row and back-index decoders may give; a fuzzer
// checks every failure against them.
#pragma once

#include <string_view>

namespace trovix::index::upsidedown::fuzzing {

// Tries whole-message equality first, then the prefixes of messages that end in a variable part,
// such as a byte count or an index. Matching is case-sensitive, and an empty message is not known,
// since neither table holds an empty entry.
inline bool IsKnownMessage(std::string_view m) {
  static constexpr std::string_view kExact[] = {
      "EOF",
      "unexpected EOF",
      "Invalid empty key",
      "invalid doc length 0",
      "invalid term frequency key, no valid field",
      "invalid term frequency key, no byte separator terminating term",
      "invalid term frequency key, empty docid",
      "invalid term frequency value, invalid frequency",
      "invalid term frequency value, no norm",
      "invalid term frequency value, vector contains no position",
      "invalid term frequency value, vector contains no start",
      "invalid term frequency value, vector contains no end",
      "invalid term frequency value, vector contains no arrayPositionLen",
      "invalid term frequency value, vector field invalid",
      "proto: negative length found during unmarshaling",
      "proto: required field not set",
      "proto: integer overflow",
  };
  for (std::string_view e : kExact) {
    if (m == e) return true;
  }
  // A prefix match accepts whatever follows, so "DictionaryRow parse Uvarint error, nread: 0"
  // passes here. The bare "invalid doc length 0" is shorter than the entry ending in " - ", so it
  // needs its own place in kExact.
  static constexpr std::string_view kPrefixes[] = {
      "Unknown field type '",
      "invalid doc length 0 - ",
      "DictionaryRow parse Uvarint error, nread: ",
      "invalid term frequency value, vector contains no arrayPosition of "
      "index ",
      "proto: illegal wireType ",
      "proto: wrong wireType = ",
  };
  for (std::string_view p : kPrefixes) {
    if (m.starts_with(p)) return true;
  }
  return false;
}

}  // namespace trovix::index::upsidedown::fuzzing
