// The rows of the "upside_down" index: every piece of its state is one row
// of the ordered key-value store.
//
//   kind            key                                   value
//   VersionRow      'v'                                   version byte (7)
//   InternalRow     'i' key                               val
//   FieldRow        'f' index(2 LE)                       name 0xFF
//   DictionaryRow   'd' field(2 LE) term                  count (varint)
//   TermFrequencyRow 't' field(2 LE) term 0xFF doc        freq norm vectors
//   BackIndexRow    'b' doc                               BackIndexRowValue
//   StoredRow       's' doc 0xFF field(2 LE) positions    typ value
//
// Keys sort bytewise, so the store groups rows by kind, then field, then
// term, then document. Varints are unsigned LEB128. Rows encode nothing until
// Key/Value or KeyTo/ValueTo is called; KeySize/ValueSize give the exact size
// or an upper bound, and callers of KeyTo/ValueTo provide at least that many
// bytes. Row records are plain values: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/errors/result.h"
#include "engine/errors/status.h"
#include "engine/index/analysis.h"
#include "engine/index/upsidedown/back_index.h"

namespace trovix::index::upsidedown {

inline constexpr uint8_t ByteSeparator = 0xFF;
// The format version written and expected.
inline constexpr uint8_t Version = 7;
inline constexpr std::string_view VersionKey = "v";
// Upper bound of a dictionary row's value (a 64-bit varint).
inline constexpr size_t DictionaryRowMaxValueSize = 10;
// Size of the scratch buffers of the row buffer pool.
inline constexpr size_t RowBufferSize = 4096;

// The first key byte of each row kind.
enum class RowKind : uint8_t {
  kVersion = 'v',
  kInternal = 'i',
  kField = 'f',
  kDictionary = 'd',
  kTermFrequency = 't',
  kBackIndex = 'b',
  kStored = 's',
};

// The kinds of rows read only when a document changes (its back-index row
// and stored values), never by a search: what the store and the bulk build
// may keep compressed.
inline constexpr char kSeldomReadKinds[] = {
    static_cast<char>(RowKind::kBackIndex), static_cast<char>(RowKind::kStored),
    '\0'};
constexpr bool IsSeldomRead(char kind) {
  for (const char* k = kSeldomReadKinds; *k != '\0'; ++k) {
    if (*k == kind) return true;
  }
  return false;
}

// The row contract of this index type: an IndexRow that knows its kind.
class UpsideDownVoskRow : public IndexRow {
 public:
  RowKind kind() const { return kind_; }

 protected:
  explicit UpsideDownVoskRow(RowKind kind) : kind_(kind) {}
  UpsideDownVoskRow(const UpsideDownVoskRow&) = default;
  UpsideDownVoskRow& operator=(const UpsideDownVoskRow&) = default;

 private:
  RowKind kind_;
};

// --- varints ---------------------------------------------------------------

// Bytes needed for `v` as a varint (1 for 0, at most 10).
size_t UvarintSize(uint64_t v);
// Writes `v` at `buf` (room for 10 bytes), returns the bytes written.
// Inline: the bulk build writes three per row into its spills.
inline size_t PutUvarint(uint8_t* buf, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  buf[n++] = static_cast<uint8_t>(v);
  return n;
}
// Reads a varint from `data`. Returns the bytes read: > 0 on success, 0 when
// `data` ends inside the varint (or is empty), negative (minus the bytes
// read) when the value overflows 64 bits.
inline int ReadUvarint(std::string_view data, uint64_t* v) {
  // Inline, with the one-byte case first: posting loops decode a frequency
  // (nearly always one byte) per row.
  if (!data.empty() && static_cast<uint8_t>(data[0]) < 0x80) {
    *v = static_cast<uint8_t>(data[0]);
    return 1;
  }
  uint64_t x = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (i == 10) return -static_cast<int>(i + 1);  // overflow
    uint8_t b = static_cast<uint8_t>(data[i]);
    if (b < 0x80) {
      if (i == 9 && b > 1) return -static_cast<int>(i + 1);  // overflow
      *v = x | (static_cast<uint64_t>(b) << shift);
      return static_cast<int>(i + 1);
    }
    x |= static_cast<uint64_t>(b & 0x7F) << shift;
    shift += 7;
  }
  *v = 0;
  return 0;
}

// --- the row buffer pool ---------------------------------------------------

// A scratch buffer of RowBufferSize bytes from the process-wide pool
// (rowBufferPool). Thread-safe.
std::string GetRowBuffer();
// Returns a buffer to the pool (a larger one may replace the one taken).
void PutRowBuffer(std::string buf);

// --- rows --------------------------------------------------------------------

class VersionRow final : public UpsideDownVoskRow {
 public:
  VersionRow() : UpsideDownVoskRow(RowKind::kVersion) {}

  std::string Key() const override;
  size_t KeySize() const override { return 1; }
  errors::Result<size_t> KeyTo(uint8_t* buf) const override;
  std::string Value() const override;
  size_t ValueSize() const override { return 1; }
  errors::Result<size_t> ValueTo(uint8_t* buf) const override;

  uint8_t version = 0;
};

VersionRow NewVersionRow(uint8_t version);
// Fails with "EOF" when the value is empty.
errors::Result<VersionRow> NewVersionRowKV(std::string_view key,
                                           std::string_view value);

class InternalRow final : public UpsideDownVoskRow {
 public:
  InternalRow() : UpsideDownVoskRow(RowKind::kInternal) {}

  std::string Key() const override;
  size_t KeySize() const override { return 1 + key.size(); }
  errors::Result<size_t> KeyTo(uint8_t* buf) const override;
  std::string Value() const override { return val; }
  size_t ValueSize() const override { return val.size(); }
  errors::Result<size_t> ValueTo(uint8_t* buf) const override;

  std::string key;
  std::string val;
};

InternalRow NewInternalRow(std::string_view key, std::string_view val);

class FieldRow final : public UpsideDownVoskRow {
 public:
  FieldRow() : UpsideDownVoskRow(RowKind::kField) {}

  std::string Key() const override;
  size_t KeySize() const override { return 3; }
  errors::Result<size_t> KeyTo(uint8_t* buf) const override;
  std::string Value() const override;
  size_t ValueSize() const override { return name.size() + 1; }
  errors::Result<size_t> ValueTo(uint8_t* buf) const override;

  uint16_t index = 0;
  std::string name;
};

FieldRow NewFieldRow(uint16_t index, std::string_view name);
// Fails with "EOF" / "unexpected EOF" for a key without its two index bytes
// and "EOF" for a value without the 0xFF terminator.
errors::Result<FieldRow> NewFieldRowKV(std::string_view key,
                                       std::string_view value);

class DictionaryRow final : public UpsideDownVoskRow {
 public:
  DictionaryRow() : UpsideDownVoskRow(RowKind::kDictionary) {}

  std::string Key() const override;
  size_t KeySize() const override { return dictionaryRowKeySize(term); }
  errors::Result<size_t> KeyTo(uint8_t* buf) const override;
  std::string Value() const override;
  size_t ValueSize() const override { return DictionaryRowMaxValueSize; }
  errors::Result<size_t> ValueTo(uint8_t* buf) const override;

  static size_t dictionaryRowKeySize(std::string_view term) {
    return 3 + term.size();
  }
  // Writes 'd', field (2 bytes LE), term; returns the bytes written.
  static size_t dictionaryRowKeyTo(uint8_t* buf, uint16_t field,
                                   std::string_view term);

  std::string term;
  uint64_t count = 0;
  uint16_t field = 0;
};

DictionaryRow NewDictionaryRow(std::string_view term, uint16_t field,
                               uint64_t count);
// The key part alone: "EOF" / "unexpected EOF" without the field bytes.
errors::Result<DictionaryRow> NewDictionaryRowK(std::string_view key);
errors::Result<DictionaryRow> NewDictionaryRowKV(std::string_view key,
                                                 std::string_view value);
// Reads the count; fails with "DictionaryRow parse Uvarint error, nread: %d".
errors::Result<uint64_t> dictionaryRowParseV(std::string_view value);

// One stored occurrence of a term.
struct TermVector {
  uint16_t field = 0;  // the field the occurrence came from
  std::vector<uint64_t> arrayPositions;
  uint64_t pos = 0;  // token position, counted from 1
  uint64_t start = 0;
  uint64_t end = 0;

  bool operator==(const TermVector&) const = default;
};

class TermFrequencyRow final : public UpsideDownVoskRow {
 public:
  TermFrequencyRow() : UpsideDownVoskRow(RowKind::kTermFrequency) {}

  std::string Key() const override;
  size_t KeySize() const override { return termFrequencyRowKeySize(term, doc); }
  errors::Result<size_t> KeyTo(uint8_t* buf) const override;
  std::string Value() const override;
  size_t ValueSize() const override;
  errors::Result<size_t> ValueTo(uint8_t* buf) const override;

  // 't', field.
  std::string ScanPrefixForField() const;
  // 't', field, term.
  std::string ScanPrefixForFieldTermPrefix() const;
  // 't', field, term, 0xFF: the prefix of all postings of the term.
  std::string ScanPrefixForFieldTerm() const;
  // Writes the key into `*buf` (reusing its storage when large enough) and
  // returns a view of it, valid until `*buf` changes.
  std::string_view KeyAppendTo(std::string* buf) const;
  // The key of the DictionaryRow of the same field and term.
  std::string DictionaryRowKey() const;
  size_t DictionaryRowKeySize() const {
    return DictionaryRow::dictionaryRowKeySize(term);
  }
  size_t DictionaryRowKeyTo(uint8_t* buf) const {
    return DictionaryRow::dictionaryRowKeyTo(buf, field, term);
  }

  static size_t termFrequencyRowKeySize(std::string_view term,
                                        std::string_view doc) {
    return 4 + term.size() + doc.size();
  }
  // Writes 't', field, term, 0xFF, doc; returns the bytes written.
  static size_t termFrequencyRowKeyTo(uint8_t* buf, uint16_t field,
                                      std::string_view term,
                                      std::string_view doc);

  // Parses a whole key into field, term and doc.
  errors::Status parseK(std::string_view key);
  // Sets doc from a key whose term is known to be `term`.
  errors::Status parseKDoc(std::string_view key, std::string_view term);
  // Parses a value into freq and norm, and into vectors when asked.
  errors::Status parseV(std::string_view value, bool include_term_vectors);

  // Estimated memory of the record.
  size_t Size() const;

  std::string term;
  std::string doc;
  uint64_t freq = 0;
  std::vector<TermVector> vectors;
  float norm = 0;
  uint16_t field = 0;
};

TermFrequencyRow NewTermFrequencyRow(std::string_view term, uint16_t field,
                                     std::string_view doc, uint64_t freq,
                                     float norm);
// Sets the five fields of `row` in place, leaving its vectors as they are.
void InitTermFrequencyRow(TermFrequencyRow* row, std::string_view term,
                          uint16_t field, std::string_view doc, uint64_t freq,
                          float norm);
errors::Result<TermFrequencyRow> NewTermFrequencyRowK(std::string_view key);
errors::Result<TermFrequencyRow> NewTermFrequencyRowKV(std::string_view key,
                                                       std::string_view value);

class BackIndexRow final : public UpsideDownVoskRow {
 public:
  BackIndexRow() : UpsideDownVoskRow(RowKind::kBackIndex) {}

  std::string Key() const override;
  size_t KeySize() const override { return 1 + doc.size(); }
  errors::Result<size_t> KeyTo(uint8_t* buf) const override;
  std::string Value() const override;
  size_t ValueSize() const override;
  errors::Result<size_t> ValueTo(uint8_t* buf) const override;

  // The TermFrequencyRow key of every term of every terms entry, in order.
  std::vector<std::string> AllTermKeys() const;
  // The StoredRow key of every store entry, in order.
  std::vector<std::string> AllStoredKeys() const;

  std::string doc;
  std::vector<BackIndexTermsEntry> termsEntries;
  std::vector<BackIndexStoreEntry> storedEntries;
};

BackIndexRow NewBackIndexRow(std::string_view doc,
                             std::vector<BackIndexTermsEntry> terms_entries,
                             std::vector<BackIndexStoreEntry> stored_entries);
// Fails with "invalid doc length 0 - % x" for a key without document id, or
// with the message decoder's errors.
errors::Result<BackIndexRow> NewBackIndexRowKV(std::string_view key,
                                               std::string_view value);

class StoredRow final : public UpsideDownVoskRow {
 public:
  StoredRow() : UpsideDownVoskRow(RowKind::kStored) {}

  std::string Key() const override;
  size_t KeySize() const override {
    return 4 + doc.size() + 10 * arrayPositions.size();
  }
  errors::Result<size_t> KeyTo(uint8_t* buf) const override;
  std::string Value() const override;
  size_t ValueSize() const override { return 1 + value.size(); }
  errors::Result<size_t> ValueTo(uint8_t* buf) const override;

  // 's', doc, 0xFF: the prefix of all stored values of the document.
  std::string ScanPrefixForDoc() const;

  std::string doc;
  uint16_t field = 0;
  std::vector<uint64_t> arrayPositions;
  uint8_t typ = 0;
  std::string value;
};

StoredRow NewStoredRow(std::string_view doc, uint16_t field,
                       std::vector<uint64_t> array_positions, uint8_t typ,
                       std::string_view value);
errors::Result<StoredRow> NewStoredRowK(std::string_view key);
// Fails with "EOF" for an empty value, besides the key's errors.
errors::Result<StoredRow> NewStoredRowKV(std::string_view key,
                                         std::string_view value);

// Parses any row, choosing the parser by the first key byte. Fails with
// "Invalid empty key" or "Unknown field type '%s'".
errors::Result<std::unique_ptr<UpsideDownVoskRow>> ParseFromKeyValue(
    std::string_view key, std::string_view value);

}  // namespace trovix::index::upsidedown
