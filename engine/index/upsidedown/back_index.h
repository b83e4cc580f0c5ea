// The value of a back-index row: what one document wrote into the index, in
// the Protocol Buffers wire encoding (proto2), encoded and decoded here.
//
//   message BackIndexTermsEntry { required uint32 field = 1;
//                                 repeated string terms = 2; }
//   message BackIndexStoreEntry { required uint32 field = 1;
//                                 repeated uint64 arrayPositions = 2; }
//   message BackIndexRowValue { repeated BackIndexTermsEntry termsEntries = 1;
//                               repeated BackIndexStoreEntry storedEntries = 2;
//                               }
//
// Decoding accepts fields in any order and repeated fields spread over the
// input; fields it does not know are skipped by wire type and their bytes
// kept, then written back unchanged at the end of the message. Encoding
// writes field 1, then field 2 (elements in list order), then the kept bytes.
// Plain values; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors/result.h"
#include "engine/errors/status.h"

namespace trovix::index::upsidedown {

// "proto: negative length found during unmarshaling".
extern const std::string_view ErrInvalidLengthUpsidedown;

// Every distinct term a document has in one field.
struct BackIndexTermsEntry {
  std::optional<uint32_t> field;
  std::vector<std::string> terms;
  std::string unrecognized;  // bytes of unknown fields, kept as read

  uint32_t GetField() const { return field.value_or(0); }
  const std::vector<std::string>& GetTerms() const { return terms; }

  size_t Size() const;
  // Appends the encoding; fails with "proto: required field not set" when
  // `field` is absent (and then appends nothing).
  errors::Status MarshalTo(std::string* out) const;
  errors::Status Unmarshal(std::string_view data);
  // Writes at `buf` (room for Size() bytes); returns the end.
  errors::Result<uint8_t*> MarshalToBuffer(uint8_t* buf) const;

  bool operator==(const BackIndexTermsEntry&) const = default;
};

// One stored value of a document: its field and array positions.
struct BackIndexStoreEntry {
  std::optional<uint32_t> field;
  std::vector<uint64_t> arrayPositions;
  std::string unrecognized;

  uint32_t GetField() const { return field.value_or(0); }
  const std::vector<uint64_t>& GetArrayPositions() const {
    return arrayPositions;
  }

  size_t Size() const;
  errors::Status MarshalTo(std::string* out) const;
  errors::Status Unmarshal(std::string_view data);
  // Writes at `buf` (room for Size() bytes); returns the end.
  errors::Result<uint8_t*> MarshalToBuffer(uint8_t* buf) const;

  bool operator==(const BackIndexStoreEntry&) const = default;
};

struct BackIndexRowValue {
  std::vector<BackIndexTermsEntry> termsEntries;
  std::vector<BackIndexStoreEntry> storedEntries;
  std::string unrecognized;

  const std::vector<BackIndexTermsEntry>& GetTermsEntries() const {
    return termsEntries;
  }
  const std::vector<BackIndexStoreEntry>& GetStoredEntries() const {
    return storedEntries;
  }

  // The exact encoded size.
  size_t Size() const;
  // Appends the encoding to `*out`.
  errors::Status MarshalTo(std::string* out) const;
  // Writes the encoding at `buf`, which has room for Size() bytes, and
  // returns the bytes written.
  errors::Result<size_t> MarshalToBuffer(uint8_t* buf) const;
  errors::Result<std::string> Marshal() const;
  // Replaces the content with the decoded `data`. Fails with
  // "proto: illegal wireType %d", "proto: wrong wireType = %d for field X",
  // "proto: negative length found during unmarshaling", "unexpected EOF",
  // "proto: integer overflow" (a varint longer than 64 bits) or
  // "proto: required field not set".
  errors::Status Unmarshal(std::string_view data);
};

}  // namespace trovix::index::upsidedown
