/*
 * Turns each kind of index row into key and value bytes and back. A key starts with one letter
 * naming its kind, and the rest holds field numbers, terms and document ids, split by
 * ByteSeparator where the kind needs it. Key() and Value() often go through KeyString and
 * ValueString, which size a string and let KeyTo or ValueTo fill it; those writers take raw
 * pointers and check no bounds, so the size functions must never fall short. The New...K and
 * New...KV functions reverse this, and ParseFromKeyValue picks among them by the first key byte. A
 * small locked pool recycles scratch buffers.
 */
#include "engine/index/upsidedown/row.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/errors/format.h"
#include "engine/sync/mutex.h"

namespace trovix::index::upsidedown {
namespace {

constexpr std::string_view kEOF = "EOF";
constexpr std::string_view kUnexpectedEOF = "unexpected EOF";

// Low byte first: 258 (0x0102) is stored as 02 01. In plain byte order the keys of field 256 (00
// 01) therefore come before those of field 1 (01 00), so byte order is not numeric field order.
inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline uint16_t GetU16(std::string_view s, size_t at) {
  // The casts to uint8_t matter where char is signed: without them a byte of 0x80 or more would be
  // sign-extended and spoil the other half of the result. The caller must ensure that at + 1 is
  // inside s.
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) |
                               (static_cast<uint8_t>(s[at + 1]) << 8));
}

// Returns the position just past the copied bytes, so that writers can chain calls.
inline uint8_t* PutBytes(uint8_t* p, std::string_view b) {
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!b.empty()) std::memcpy(p, b.data(), b.size());
  return p + b.size();
}

// The two bytes of a field index at key[1..2], as a little-endian reader of
// the bytes after the kind byte reports a short read.
errors::Status ReadFieldIndex(std::string_view key, size_t at, uint16_t* out) {
  // With at = 1, a key of one byte has no index at all and gives EOF, while a key of two bytes has
  // half of one and gives unexpected EOF. On either error *out is left alone.
  if (key.size() <= at) return errors::New(std::string(kEOF));
  if (key.size() == at + 1) return errors::New(std::string(kUnexpectedEOF));
  *out = GetU16(key, at);
  return errors::Status();
}

// Encodes a row of upper-bound size through a scratch string.
template <class Row, class To, class SizeFn>
std::string EncodeToString(const Row& row, SizeFn size, To to) {
  // The full size is allocated before writing because the writer cannot grow the string or see its
  // end.
  std::string out(size(row), '\0');
  auto n = to(row, reinterpret_cast<uint8_t*>(out.data()));
  // Cuts the string to the bytes really written, which is what allows size to be an estimate. If
  // the writer fails the result is an empty string and the error itself is dropped; callers who
  // need it must call KeyTo or ValueTo directly.
  out.resize(n.ok() ? *n : 0);
  return out;
}

std::string KeyString(const IndexRow& row) {
  return EncodeToString(
      row, [](const IndexRow& r) { return r.KeySize(); },
      [](const IndexRow& r, uint8_t* b) { return r.KeyTo(b); });
}

std::string ValueString(const IndexRow& row) {
  return EncodeToString(
      row, [](const IndexRow& r) { return r.ValueSize(); },
      [](const IndexRow& r, uint8_t* b) { return r.ValueTo(b); });
}

// The process-wide pool of scratch buffers. Buffers are only handed out and
// back under a short lock; the pool keeps at most kMaxPooled of them.
struct RowBufferPool {
  static constexpr size_t kMaxPooled = 64;
  sync::Mutex mu;
  std::vector<std::string> free GUARDED_BY(mu);
};

RowBufferPool& rowBufferPool() {
  // Allocated once and never deleted, so the pool stays usable by code that runs during static
  // destruction. Initialisation of a function-local static is thread-safe.
  static RowBufferPool* pool = new RowBufferPool();
  return *pool;
}

}  // namespace

// --- varints ---------------------------------------------------------------

size_t UvarintSize(uint64_t v) {
  // Each varint byte carries seven bits, and zero still takes one byte. 127 gives 1; 128 gives 2;
  // 300 shifts once to 2, which is below 0x80, and also gives 2.
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// --- pool ------------------------------------------------------------------

std::string GetRowBuffer() {
  RowBufferPool& pool = rowBufferPool();
  {
    sync::MutexLock lock(pool.mu);
    if (!pool.free.empty()) {
      std::string buf = std::move(pool.free.back());
      pool.free.pop_back();
      return buf;
    }
  }
  // Reached only when the pool was empty, and outside the lock, so that other threads do not wait
  // for the allocation.
  return std::string(RowBufferSize, '\0');
}

void PutRowBuffer(std::string buf) {
  // Undersized buffers are dropped, so that GetRowBuffer can promise at least RowBufferSize bytes.
  // Larger ones that grew in use are kept at their size.
  if (buf.capacity() < RowBufferSize) return;
  // Callers use the whole buffer as scratch space.
  buf.resize(std::max(buf.size(), RowBufferSize));
  RowBufferPool& pool = rowBufferPool();
  sync::MutexLock lock(pool.mu);
  // When the pool is full the buffer is not stored and is freed as buf goes out of scope, after
  // the lock is released.
  if (pool.free.size() < RowBufferPool::kMaxPooled) {
    pool.free.push_back(std::move(buf));
  }
}

// --- VersionRow ------------------------------------------------------------

std::string VersionRow::Key() const { return std::string(VersionKey); }

errors::Result<size_t> VersionRow::KeyTo(uint8_t* buf) const {
  buf[0] = 'v';
  return size_t{1};
}

std::string VersionRow::Value() const {
  return std::string(1, static_cast<char>(version));
}

errors::Result<size_t> VersionRow::ValueTo(uint8_t* buf) const {
  buf[0] = version;
  return size_t{1};
}

VersionRow NewVersionRow(uint8_t version) {
  VersionRow row;
  row.version = version;
  return row;
}

// The key is ignored, and so are value bytes after the first.
errors::Result<VersionRow> NewVersionRowKV(std::string_view,
                                           std::string_view value) {
  if (value.empty()) return errors::New(std::string(kEOF));
  return NewVersionRow(static_cast<uint8_t>(value[0]));
}

// --- InternalRow -----------------------------------------------------------

std::string InternalRow::Key() const {
  std::string out;
  out.reserve(1 + key.size());
  out.push_back('i');
  out.append(key);
  return out;
}

// The key is copied raw and runs to the end, so it needs no separator and may contain any byte.
// buf needs room for 1 + key.size() bytes.
errors::Result<size_t> InternalRow::KeyTo(uint8_t* buf) const {
  buf[0] = 'i';
  PutBytes(buf + 1, key);
  return 1 + key.size();
}

errors::Result<size_t> InternalRow::ValueTo(uint8_t* buf) const {
  PutBytes(buf, val);
  return val.size();
}

InternalRow NewInternalRow(std::string_view key, std::string_view val) {
  InternalRow row;
  row.key = std::string(key);
  row.val = std::string(val);
  return row;
}

// --- FieldRow --------------------------------------------------------------

std::string FieldRow::Key() const { return KeyString(*this); }

errors::Result<size_t> FieldRow::KeyTo(uint8_t* buf) const {
  buf[0] = 'f';
  PutU16(buf + 1, index);
  return size_t{3};
}

std::string FieldRow::Value() const { return ValueString(*this); }

// The name is closed by a separator, which NewFieldRowKV requires. A name must not contain that
// byte itself, since the reader stops at the first one.
errors::Result<size_t> FieldRow::ValueTo(uint8_t* buf) const {
  uint8_t* p = PutBytes(buf, name);
  *p = ByteSeparator;
  return name.size() + 1;
}

FieldRow NewFieldRow(uint16_t index, std::string_view name) {
  FieldRow row;
  row.index = index;
  row.name = std::string(name);
  return row;
}

errors::Result<FieldRow> NewFieldRowKV(std::string_view key,
                                       std::string_view value) {
  FieldRow row;
  TROVIX_RETURN_IF_ERROR(ReadFieldIndex(key, 1, &row.index));
  // Bytes after the first separator are ignored; a value with no separator is taken as cut short
  // and gives EOF.
  size_t sep = value.find(static_cast<char>(ByteSeparator));
  if (sep == std::string_view::npos) return errors::New(std::string(kEOF));
  row.name = std::string(value.substr(0, sep));
  return row;
}

// --- DictionaryRow ---------------------------------------------------------

size_t DictionaryRow::dictionaryRowKeyTo(uint8_t* buf, uint16_t field,
                                         std::string_view term) {
  buf[0] = 'd';
  PutU16(buf + 1, field);
  PutBytes(buf + 3, term);
  return 3 + term.size();
}

std::string DictionaryRow::Key() const { return KeyString(*this); }

errors::Result<size_t> DictionaryRow::KeyTo(uint8_t* buf) const {
  return dictionaryRowKeyTo(buf, field, term);
}

std::string DictionaryRow::Value() const { return ValueString(*this); }

errors::Result<size_t> DictionaryRow::ValueTo(uint8_t* buf) const {
  return PutUvarint(buf, count);
}

DictionaryRow NewDictionaryRow(std::string_view term, uint16_t field,
                               uint64_t count) {
  DictionaryRow row;
  row.term = std::string(term);
  row.field = field;
  row.count = count;
  return row;
}

errors::Result<DictionaryRow> NewDictionaryRowK(std::string_view key) {
  DictionaryRow row;
  if (key.empty()) return errors::New(std::string(kEOF));
  TROVIX_RETURN_IF_ERROR(ReadFieldIndex(key, 1, &row.field));
  // The successful field read proves that the key has at least three bytes, so substr(3) cannot
  // throw. A key of exactly three bytes yields an empty term.
  row.term = std::string(key.substr(3));
  return row;
}

errors::Result<uint64_t> dictionaryRowParseV(std::string_view value) {
  uint64_t count;
  int n = ReadUvarint(value, &count);
  // A non-positive n means no number was decoded, so count must not be used. Bytes after a good
  // number are ignored.
  if (n <= 0) {
    return errors::Errorf("DictionaryRow parse Uvarint error, nread: {}", n);
  }
  return count;
}

// The key is parsed first, so when both halves are bad the key's error is the one returned.
errors::Result<DictionaryRow> NewDictionaryRowKV(std::string_view key,
                                                 std::string_view value) {
  auto row = NewDictionaryRowK(key);
  if (!row.ok()) return row;
  auto count = dictionaryRowParseV(value);
  if (!count.ok()) return count.status();
  row->count = *count;
  return row;
}

// --- TermFrequencyRow ------------------------------------------------------

size_t TermFrequencyRow::termFrequencyRowKeyTo(uint8_t* buf, uint16_t field,
                                               std::string_view term,
                                               std::string_view doc) {
  buf[0] = 't';
  PutU16(buf + 1, field);
  uint8_t* p = PutBytes(buf + 3, term);
  *p++ = ByteSeparator;
  PutBytes(p, doc);
  return 4 + term.size() + doc.size();
}

std::string TermFrequencyRow::Key() const { return KeyString(*this); }

errors::Result<size_t> TermFrequencyRow::KeyTo(uint8_t* buf) const {
  return termFrequencyRowKeyTo(buf, field, term, doc);
}

// An upper bound that avoids measuring each number. A 64-bit varint takes at most 10 bytes, so
// frequency and norm need 20, the five numbers of a vector 50, and each array position 10. One
// vector with two positions gives 20 + 50 + 20 = 90; ValueString trims the excess.
size_t TermFrequencyRow::ValueSize() const {
  size_t n = 20;
  for (const TermVector& v : vectors) n += 50 + 10 * v.arrayPositions.size();
  return n;
}

std::string TermFrequencyRow::Value() const { return ValueString(*this); }

// The order here is the one parseV reads. There is no count of vectors: they simply run to the end
// of the value, whereas array positions are preceded by their count.
errors::Result<size_t> TermFrequencyRow::ValueTo(uint8_t* buf) const {
  uint8_t* p = buf;
  p += PutUvarint(p, freq);
  // The norm is stored as its raw 32-bit pattern, not as a rounded number, so parseV gets back
  // exactly the same float.
  p += PutUvarint(p, std::bit_cast<uint32_t>(norm));
  for (const TermVector& v : vectors) {
    p += PutUvarint(p, v.field);
    p += PutUvarint(p, v.pos);
    p += PutUvarint(p, v.start);
    p += PutUvarint(p, v.end);
    p += PutUvarint(p, v.arrayPositions.size());
    for (uint64_t ap : v.arrayPositions) p += PutUvarint(p, ap);
  }
  return static_cast<size_t>(p - buf);
}

std::string TermFrequencyRow::ScanPrefixForField() const {
  std::string out(3, '\0');
  out[0] = 't';
  PutU16(reinterpret_cast<uint8_t*>(out.data()) + 1, field);
  return out;
}

// Has no separator after the term, so it matches every term that begins with it: "be" also finds
// "beer". ScanPrefixForFieldTerm adds the separator and matches the exact term only.
std::string TermFrequencyRow::ScanPrefixForFieldTermPrefix() const {
  std::string out = ScanPrefixForField();
  out.append(term);
  return out;
}

std::string TermFrequencyRow::ScanPrefixForFieldTerm() const {
  std::string out = ScanPrefixForFieldTermPrefix();
  out.push_back(static_cast<char>(ByteSeparator));
  return out;
}

// Replaces the contents of buf instead of adding to them, reusing its capacity across calls. The
// returned view points into buf and is valid only until buf is changed or destroyed. Nothing is
// trimmed here, so KeySize must be exact and not just an upper bound.
std::string_view TermFrequencyRow::KeyAppendTo(std::string* buf) const {
  size_t size = KeySize();
  buf->resize(size);
  termFrequencyRowKeyTo(reinterpret_cast<uint8_t*>(buf->data()), field, term,
                        doc);
  return *buf;
}

std::string TermFrequencyRow::DictionaryRowKey() const {
  std::string out(DictionaryRowKeySize(), '\0');
  DictionaryRowKeyTo(reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

// Does not check the kind byte. On failure the row may be partly changed, since field is set
// before the term and doc are checked.
errors::Status TermFrequencyRow::parseK(std::string_view key) {
  if (key.size() < 3) {
    return errors::New("invalid term frequency key, no valid field");
  }
  field = GetU16(key, 1);
  // The search starts after the field because a field byte may equal the separator. The first
  // match ends the term, so a term cannot contain that byte, though a doc can.
  size_t sep = key.find(static_cast<char>(ByteSeparator), 3);
  if (sep == std::string_view::npos) {
    return errors::New(
        "invalid term frequency key, no byte separator terminating term");
  }
  if (sep + 1 >= key.size()) {
    return errors::New("invalid term frequency key, empty docid");
  }
  term.assign(key.substr(3, sep - 3));
  doc.assign(key.substr(sep + 1));
  return errors::Status();
}

// For callers who already know the term: its length gives the start of the doc without a search.
// Term "beer" puts the doc at 4 + 4 = 8, so a key of eight bytes or fewer has none. Only doc is
// set, and the key is not compared with term_bytes.
errors::Status TermFrequencyRow::parseKDoc(std::string_view key,
                                           std::string_view term_bytes) {
  size_t at = 4 + term_bytes.size();
  if (key.size() <= at) {
    return errors::New("invalid term frequency key, empty docid");
  }
  doc.assign(key.substr(at));
  return errors::Status();
}

// Reads from the front, dropping each number from value once it is decoded. An error leaves behind
// whatever was stored before it, so the row should be used only after success.
errors::Status TermFrequencyRow::parseV(std::string_view value,
                                        bool include_term_vectors) {
  uint64_t v;
  int n = ReadUvarint(value, &v);
  if (n <= 0) {
    return errors::New("invalid term frequency value, invalid frequency");
  }
  freq = v;
  value.remove_prefix(n);
  n = ReadUvarint(value, &v);
  if (n <= 0) return errors::New("invalid term frequency value, no norm");
  norm = std::bit_cast<float>(static_cast<uint32_t>(v));
  value.remove_prefix(n);

  // Cleared even when vectors are not wanted, so that a reused row does not keep those of an
  // earlier value.
  vectors.clear();
  if (!include_term_vectors) return errors::Status();

  uint64_t vfield;
  n = ReadUvarint(value, &vfield);
  // Each pass begins with a field number already read and ends by trying to read the next one, so
  // the loop stops either at the end of the value or at a number that does not decode.
  while (n > 0) {
    value.remove_prefix(n);
    TermVector tv;
    tv.field = static_cast<uint16_t>(vfield);
    n = ReadUvarint(value, &tv.pos);
    if (n <= 0) {
      return errors::New(
          "invalid term frequency value, vector contains no position");
    }
    value.remove_prefix(n);
    n = ReadUvarint(value, &tv.start);
    if (n <= 0) {
      return errors::New(
          "invalid term frequency value, vector contains no start");
    }
    value.remove_prefix(n);
    n = ReadUvarint(value, &tv.end);
    if (n <= 0) {
      return errors::New(
          "invalid term frequency value, vector contains no end");
    }
    value.remove_prefix(n);
    uint64_t len;
    n = ReadUvarint(value, &len);
    if (n <= 0) {
      return errors::New(
          "invalid term frequency value, vector contains no arrayPositionLen");
    }
    value.remove_prefix(n);
    // Every position takes at least one byte, so the remaining bytes bound
    // what is worth reserving, whatever length the value claims.
    tv.arrayPositions.reserve(std::min<uint64_t>(len, value.size()));
    // A count larger than the data fails at the first missing position, so the loop cannot run
    // past the value.
    for (uint64_t i = 0; i < len; ++i) {
      uint64_t ap;
      n = ReadUvarint(value, &ap);
      if (n <= 0) {
        return errors::Errorf(
            "invalid term frequency value, vector contains no arrayPosition "
            "of index {}",
            i);
      }
      value.remove_prefix(n);
      tv.arrayPositions.push_back(ap);
    }
    vectors.push_back(std::move(tv));
    n = ReadUvarint(value, &vfield);
  }
  // Tells the two ways out of the loop apart: no bytes left is the normal end, while leftover
  // bytes mean that the next field number was malformed.
  if (!value.empty()) {
    return errors::New("invalid term frequency value, vector field invalid");
  }
  return errors::Status();
}

// Estimates memory use, not encoded length, which KeySize and ValueSize give. It counts bytes in
// use, not spare capacity.
size_t TermFrequencyRow::Size() const {
  size_t n = sizeof(TermFrequencyRow) + term.size() + doc.size();
  for (const TermVector& v : vectors) {
    n += sizeof(TermVector) + sizeof(void*) + 8 * v.arrayPositions.size();
  }
  return n;
}

TermFrequencyRow NewTermFrequencyRow(std::string_view term, uint16_t field,
                                     std::string_view doc, uint64_t freq,
                                     float norm) {
  TermFrequencyRow row;
  InitTermFrequencyRow(&row, term, field, doc, freq, norm);
  return row;
}

void InitTermFrequencyRow(TermFrequencyRow* row, std::string_view term,
                          uint16_t field, std::string_view doc, uint64_t freq,
                          float norm) {
  // assign lets a reused row keep its string storage. The vectors are not touched, so a reused row
  // still has its earlier ones.
  row->term.assign(term);
  row->field = field;
  row->doc.assign(doc);
  row->freq = freq;
  row->norm = norm;
}

errors::Result<TermFrequencyRow> NewTermFrequencyRowK(std::string_view key) {
  TermFrequencyRow row;
  TROVIX_RETURN_IF_ERROR(row.parseK(key));
  return row;
}

errors::Result<TermFrequencyRow> NewTermFrequencyRowKV(std::string_view key,
                                                       std::string_view value) {
  TermFrequencyRow row;
  TROVIX_RETURN_IF_ERROR(row.parseK(key));
  TROVIX_RETURN_IF_ERROR(row.parseV(value, true));
  return row;
}

// --- BackIndexRow ----------------------------------------------------------

std::string BackIndexRow::Key() const { return KeyString(*this); }

errors::Result<size_t> BackIndexRow::KeyTo(uint8_t* buf) const {
  buf[0] = 'b';
  PutBytes(buf + 1, doc);
  return 1 + doc.size();
}

namespace {

// Exact size of what ValueTo writes: for each entry one tag byte, the length as a varint, and the
// body. A body of 130 bytes takes 1 + 2 + 130 = 133. Any change to that layout must be made in
// both places.
size_t EntriesSize(const std::vector<BackIndexTermsEntry>& terms,
                   const std::vector<BackIndexStoreEntry>& stored) {
  size_t n = 0;
  for (const auto& e : terms) {
    size_t s = e.Size();
    n += 1 + UvarintSize(s) + s;
  }
  for (const auto& e : stored) {
    size_t s = e.Size();
    n += 1 + UvarintSize(s) + s;
  }
  return n;
}

}  // namespace

size_t BackIndexRow::ValueSize() const {
  return EntriesSize(termsEntries, storedEntries);
}

std::string BackIndexRow::Value() const { return ValueString(*this); }

errors::Result<size_t> BackIndexRow::ValueTo(uint8_t* buf) const {
  uint8_t* p = buf;
  for (const auto& e : termsEntries) {
    *p++ = 0x0A;
    // The length goes before the body, so Size() has to equal the number of bytes that
    // MarshalToBuffer then writes; otherwise a reader would lose its place at the next entry.
    p += PutUvarint(p, e.Size());
    auto end = e.MarshalToBuffer(p);
    if (!end.ok()) return end.status();
    p = *end;
  }
  for (const auto& e : storedEntries) {
    *p++ = 0x12;
    p += PutUvarint(p, e.Size());
    auto end = e.MarshalToBuffer(p);
    if (!end.ok()) return end.status();
    p = *end;
  }
  return static_cast<size_t>(p - buf);
}

// Builds one term frequency key for each term of each entry, with the same encoder that
// TermFrequencyRow::KeyTo uses, so the keys match those rows byte for byte. Order follows the
// entries, and duplicates are kept.
std::vector<std::string> BackIndexRow::AllTermKeys() const {
  std::vector<std::string> keys;
  size_t count = 0;
  for (const auto& e : termsEntries) count += e.terms.size();
  keys.reserve(count);
  for (const auto& e : termsEntries) {
    uint16_t field = static_cast<uint16_t>(e.GetField());
    for (const std::string& term : e.terms) {
      std::string key(TermFrequencyRow::termFrequencyRowKeySize(term, doc),
                      '\0');
      TermFrequencyRow::termFrequencyRowKeyTo(
          reinterpret_cast<uint8_t*>(key.data()), field, term, doc);
      keys.push_back(std::move(key));
    }
  }
  return keys;
}

std::vector<std::string> BackIndexRow::AllStoredKeys() const {
  std::vector<std::string> keys;
  keys.reserve(storedEntries.size());
  for (const auto& e : storedEntries) {
    // Only the members that make up the key are filled in; typ and value belong to the stored
    // value and do not affect it.
    StoredRow row;
    row.doc = doc;
    row.field = static_cast<uint16_t>(e.GetField());
    row.arrayPositions = e.arrayPositions;
    keys.push_back(row.Key());
  }
  return keys;
}

BackIndexRow NewBackIndexRow(std::string_view doc,
                             std::vector<BackIndexTermsEntry> terms_entries,
                             std::vector<BackIndexStoreEntry> stored_entries) {
  BackIndexRow row;
  row.doc = std::string(doc);
  row.termsEntries = std::move(terms_entries);
  row.storedEntries = std::move(stored_entries);
  return row;
}

errors::Result<BackIndexRow> NewBackIndexRowKV(std::string_view key,
                                               std::string_view value) {
  std::string_view rest = key.empty() ? key : key.substr(1);
  size_t sep = rest.find(static_cast<char>(ByteSeparator));
  // Without a separator sep is npos and substr takes everything left, which is the form KeyTo
  // writes. If there is one, the doc ends before it.
  std::string_view doc = rest.substr(0, sep);
  if (doc.empty()) {
    return errors::Errorf("invalid doc length 0 - {}", errors::HexSpaced(key));
  }
  BackIndexRowValue msg;
  TROVIX_RETURN_IF_ERROR(msg.Unmarshal(value));
  BackIndexRow row;
  row.doc = std::string(doc);
  row.termsEntries = std::move(msg.termsEntries);
  row.storedEntries = std::move(msg.storedEntries);
  return row;
}

// --- StoredRow -------------------------------------------------------------

std::string StoredRow::Key() const { return KeyString(*this); }

// Layout is 's', doc, separator, two field bytes, then the array positions as varints up to the
// end. Doc "d1" with one position of 300 takes 1 + 2 + 1 + 2 + 2 = 8 bytes. The length depends on
// the positions, so it is taken from the final pointer.
errors::Result<size_t> StoredRow::KeyTo(uint8_t* buf) const {
  buf[0] = 's';
  uint8_t* p = PutBytes(buf + 1, doc);
  *p++ = ByteSeparator;
  PutU16(p, field);
  p += 2;
  for (uint64_t ap : arrayPositions) p += PutUvarint(p, ap);
  return static_cast<size_t>(p - buf);
}

std::string StoredRow::Value() const { return ValueString(*this); }

errors::Result<size_t> StoredRow::ValueTo(uint8_t* buf) const {
  buf[0] = typ;
  PutBytes(buf + 1, value);
  return 1 + value.size();
}

// The closing separator keeps the rows of doc "d1" apart from those of "d10".
std::string StoredRow::ScanPrefixForDoc() const {
  std::string out;
  out.reserve(2 + doc.size());
  out.push_back('s');
  out.append(doc);
  out.push_back(static_cast<char>(ByteSeparator));
  return out;
}

StoredRow NewStoredRow(std::string_view doc, uint16_t field,
                       std::vector<uint64_t> array_positions, uint8_t typ,
                       std::string_view value) {
  StoredRow row;
  row.doc = std::string(doc);
  row.field = field;
  row.arrayPositions = std::move(array_positions);
  row.typ = typ;
  row.value = std::string(value);
  return row;
}

errors::Result<StoredRow> NewStoredRowK(std::string_view key) {
  std::string_view rest = key.empty() ? key : key.substr(1);
  size_t sep = rest.find(static_cast<char>(ByteSeparator));
  // The document id with its separator must be at least two bytes; without
  // a separator the last byte stands in for it and the field read below
  // then runs out of bytes.
  size_t with_sep = sep == std::string_view::npos ? rest.size() : sep + 1;
  // Key "sd1" has no separator: rest is "d1", with_sep is 2, doc becomes "d", the tail is empty
  // and the result is EOF. Key "s" fails here.
  if (with_sep < 2) return errors::New("invalid doc length 0");
  StoredRow row;
  row.doc = std::string(rest.substr(0, with_sep - 1));
  std::string_view tail = rest.substr(with_sep);
  if (tail.empty()) return errors::New(std::string(kEOF));
  if (tail.size() == 1) return errors::New(std::string(kUnexpectedEOF));
  row.field = GetU16(tail, 0);
  tail.remove_prefix(2);
  // Positions have no count and run to the end of the key. One that does not decode ends the list;
  // those read before it are kept and the row is still returned.
  while (!tail.empty()) {
    uint64_t ap;
    int n = ReadUvarint(tail, &ap);
    if (n <= 0) break;
    row.arrayPositions.push_back(ap);
    tail.remove_prefix(n);
  }
  return row;
}

errors::Result<StoredRow> NewStoredRowKV(std::string_view key,
                                         std::string_view value) {
  auto row = NewStoredRowK(key);
  if (!row.ok()) return row;
  // The type byte is mandatory, but the content after it may be empty.
  if (value.empty()) return errors::New(std::string(kEOF));
  row->typ = static_cast<uint8_t>(value[0]);
  row->value = std::string(value.substr(1));
  return row;
}

// --- ParseFromKeyValue -----------------------------------------------------

namespace {

// Moves a parsed row to the heap behind its base type, so that all kinds share one return type; a
// failed parse passes its status on and allocates nothing.
template <class Row>
errors::Result<std::unique_ptr<UpsideDownVoskRow>> Boxed(
    errors::Result<Row> row) {
  if (!row.ok()) return row.status();
  return std::unique_ptr<UpsideDownVoskRow>(
      std::make_unique<Row>(std::move(row).value()));
}

}  // namespace

// The caller owns the returned row. The letters must match those written by the KeyTo methods, and
// this switch is where the kind is checked: the parsers it calls do not look at the first byte
// themselves.
errors::Result<std::unique_ptr<UpsideDownVoskRow>> ParseFromKeyValue(
    std::string_view key, std::string_view value) {
  // Must come first, since key[0] may not be read from an empty view.
  if (key.empty()) return errors::New("Invalid empty key");
  switch (key[0]) {
    case 'b':
      return Boxed(NewBackIndexRowKV(key, value));
    case 'd':
      return Boxed(NewDictionaryRowKV(key, value));
    case 'f':
      return Boxed(NewFieldRowKV(key, value));
    case 'i':
      // Building an internal row cannot fail, so it is wrapped in a Result only to fit Boxed. The
      // kind byte is removed here because NewInternalRow takes the bare key.
      return Boxed(
          errors::Result<InternalRow>(NewInternalRow(key.substr(1), value)));
    case 's':
      return Boxed(NewStoredRowKV(key, value));
    case 't':
      return Boxed(NewTermFrequencyRowKV(key, value));
    case 'v':
      return Boxed(NewVersionRowKV(key, value));
    default:
      return errors::Errorf("Unknown field type '{}'", key.substr(0, 1));
  }
}

}  // namespace trovix::index::upsidedown
