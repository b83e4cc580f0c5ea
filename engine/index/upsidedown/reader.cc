#include "engine/index/upsidedown/reader.h"

#include <bit>
#include <cstring>

#include "engine/index/upsidedown/upside_down.h"

namespace trovix::index::upsidedown {

// --- IndexReader -----------------------------------------------------------

IndexReader::IndexReader(UpsideDownVosk* index,
                         std::unique_ptr<store::KVReader> kvreader,
                         uint64_t doc_count)
    : index_(index), kvreader_(std::move(kvreader)), docCount_(doc_count) {}

IndexReader::~IndexReader() {
  if (!closed_) (void)kvreader_->Close();
}

errors::Status IndexReader::Close() {
  if (closed_) return errors::Status();
  closed_ = true;
  return kvreader_->Close();
}

errors::Result<uint64_t> IndexReader::DocCount() const { return docCount_; }

errors::Result<std::unique_ptr<index::DocValueReader>>
IndexReader::DocValueReader(std::vector<std::string> fields) {
  return std::unique_ptr<index::DocValueReader>(
      std::make_unique<UpsideDownVoskDocValueReader>(this, std::move(fields)));
}

errors::Result<std::string> IndexReader::ExternalID(
    const IndexInternalID& id) const {
  return id.bytes();
}

errors::Result<std::vector<std::string>> IndexReader::Fields() const {
  return index_->fieldCache().Names();
}

errors::Result<std::optional<std::string>> IndexReader::GetInternal(
    std::string_view key) const {
  if (closed_) return errors::New("index reader is closed");
  auto value = kvreader_->Get(NewInternalRow(key, "").Key());
  if (!value.ok()) return value.status();
  return std::optional<std::string>(std::move(*value));
}

errors::Result<IndexInternalID> IndexReader::InternalID(
    std::string_view id) const {
  return IndexInternalID(id);
}

errors::Result<std::unique_ptr<index::TermFieldReader>>
IndexReader::TermFieldReader(std::string_view term, std::string_view field,
                             bool include_freq, bool include_norm,
                             bool include_term_vectors) {
  if (closed_) return errors::New("index reader is closed");
  auto [index, known] = index_->fieldCache().FieldNamed(field, false);
  static const std::string kNoTerm(1, static_cast<char>(ByteSeparator));
  auto reader =
      known ? UpsideDownVoskTermFieldReader::newUpsideDownVoskTermFieldReader(
                  this, term, index, include_freq, include_norm,
                  include_term_vectors)
            : UpsideDownVoskTermFieldReader::newUpsideDownVoskTermFieldReader(
                  this, kNoTerm, FieldCache::kMissingFieldIndex, include_freq,
                  include_norm, include_term_vectors);
  if (!reader.ok()) return reader.status();
  return std::unique_ptr<index::TermFieldReader>(std::move(*reader));
}

errors::Status IndexReader::VisitFieldTerms(std::string_view field,
                                            std::string_view prefix,
                                            const TermVisitor& visit) {
  if (closed_) return errors::New("index reader is closed");
  auto [index, known] = index_->fieldCache().FieldNamed(field, false);
  if (!known) return errors::Status();
  std::string key(DictionaryRow::dictionaryRowKeySize(prefix), '\0');
  DictionaryRow::dictionaryRowKeyTo(reinterpret_cast<uint8_t*>(key.data()),
                                    index, prefix);
  std::unique_ptr<store::KVIterator> it = kvreader_->PrefixIterator(key);
  errors::Status status;
  for (store::KVEntry e = it->Current(); e.valid;
       it->Next(), e = it->Current()) {
    auto count = dictionaryRowParseV(e.value);
    if (!count.ok()) {
      status = count.status();
      break;
    }
    // A row whose documents are all gone may stay behind with a count of 0.
    if (*count == 0) continue;
    if (!visit(e.key.substr(3), *count)) break;
  }
  errors::Status closed = it->Close();
  return status.ok() ? closed : status;
}

// --- DocValueReader --------------------------------------------------------

errors::Status UpsideDownVoskDocValueReader::VisitDocValues(
    const IndexInternalID&, const Visitor&) {
  (void)reader_;
  if (fields_.empty()) return errors::Status();
  return errors::New("document values are not supported by this index");
}

// --- UpsideDownVoskTermFieldReader -----------------------------------------

errors::Result<std::unique_ptr<UpsideDownVoskTermFieldReader>>
UpsideDownVoskTermFieldReader::newUpsideDownVoskTermFieldReader(
    IndexReader* indexReader, std::string_view term, uint16_t field,
    bool /*includeFreq*/, bool /*includeNorm*/, bool includeTermVectors) {
  std::unique_ptr<UpsideDownVoskTermFieldReader> rv(
      new UpsideDownVoskTermFieldReader());
  rv->term_ = std::string(term);
  rv->field_ = field;
  rv->includeTermVectors_ = includeTermVectors;

  std::string& buf = rv->keyBuf_;
  buf.resize(term.size() + 4);
  size_t n = DictionaryRow::dictionaryRowKeyTo(
      reinterpret_cast<uint8_t*>(buf.data()), field, term);
  auto value = indexReader->kvreader()->Get(std::string_view(buf.data(), n));
  if (!value.ok()) return value.status();
  UpsideDownVosk* index = indexReader->index();
  if (!value->has_value()) {
    index->mutable_stats().termSearchersStarted.fetch_add(1);
    rv->tfrNext_ = &rv->tfrPrealloc_;
    return rv;
  }
  auto count = dictionaryRowParseV(**value);
  if (!count.ok()) return count.status();
  rv->count_ = *count;
  n = TermFrequencyRow::termFrequencyRowKeyTo(
      reinterpret_cast<uint8_t*>(buf.data()), field, term, "");
  rv->cursor_ =
      indexReader->kvreader()->PrefixCursor(std::string_view(buf.data(), n));
  index->mutable_stats().termSearchersStarted.fetch_add(1);
  rv->indexReader_ = indexReader;
  return rv;
}

UpsideDownVoskTermFieldReader::~UpsideDownVoskTermFieldReader() {
  if (!closed_ && cursor_ != nullptr) (void)cursor_->Close();
}

namespace {

// The shape of nearly every posting without term vectors: a one-byte
// frequency, then the norm's 32 float bits as a five-byte varint (any norm
// from about 5e-10 up needs all five). Decodes that shape straight, giving
// what ReadUvarint would; answers false for any other, which then
// takes the general path.
inline bool DecodeCommonValue(std::string_view value, uint64_t* freq,
                              uint32_t* norm_bits) {
  if (value.size() < 6) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  if (p[0] >= 0x80 || (p[1] & p[2] & p[3] & p[4]) < 0x80 || p[5] >= 0x80) {
    return false;
  }
  *freq = p[0];
  *norm_bits = static_cast<uint32_t>(
      (p[1] & 0x7Fu) | (p[2] & 0x7Fu) << 7 | (p[3] & 0x7Fu) << 14 |
      (p[4] & 0x7Fu) << 21 | static_cast<uint64_t>(p[5]) << 28);
  return true;
}

// Appends a posting's document id to rv->ID. A merge of postings reads an
// id's first eight bytes as one word right after the step that wrote them;
// the library copy of a short id ends with a store that overlaps those
// bytes only in part, which the load must wait out. Writing the first eight
// bytes again, as one store, lets the load take them straight from it.
inline void AppendId(TermFieldDoc* rv, std::string_view id) {
  std::string& out = rv->ID.bytes();
  const size_t at = out.size();
  out.append(id);
  if (id.size() >= 8) std::memcpy(out.data() + at, id.data(), 8);
}

}  // namespace

inline errors::Result<TermFieldDoc*>
UpsideDownVoskTermFieldReader::DecodeCurrent(TermFieldDoc* pre_alloc,
                                             std::string_view* id) {
  if (!cursor_->Valid()) return nullptr;
  // The key is 't', field (2 bytes), term, 0xFF, doc; the cursor walks the
  // keys with everything before the doc and yields the doc alone, which goes
  // straight into the caller's record, not through the row.
  const std::string_view doc = cursor_->Suffix();
  const std::string_view value = cursor_->Value();
  if (doc.empty()) {
    return errors::New("invalid term frequency key, empty docid");
  }
  uint64_t freq;
  float norm;
  uint32_t norm_bits;
  if (!includeTermVectors_ && DecodeCommonValue(value, &freq, &norm_bits)) {
    norm = std::bit_cast<float>(norm_bits);
  } else if (includeTermVectors_) {
    TROVIX_RETURN_IF_ERROR(tfrNext_->parseV(value, true));
    freq = tfrNext_->freq;
    norm = tfrNext_->norm;
  } else {
    // Same decoding and errors as TermFrequencyRow::parseV without vectors
    // (which leaves the row's vectors empty, as they always are here).
    std::string_view rest = value;
    uint64_t v;
    int n = ReadUvarint(rest, &v);
    if (n <= 0) {
      return errors::New("invalid term frequency value, invalid frequency");
    }
    freq = v;
    rest.remove_prefix(static_cast<size_t>(n));
    n = ReadUvarint(rest, &v);
    if (n <= 0) return errors::New("invalid term frequency value, no norm");
    norm = std::bit_cast<float>(static_cast<uint32_t>(v));
  }
  TermFieldDoc* rv = pre_alloc;
  if (rv == nullptr) {
    own_.Reset();
    rv = &own_;
  }
  if (id != nullptr) {
    *id = doc;
  } else {
    AppendId(rv, doc);
  }
  rv->Freq = freq;
  rv->Norm = static_cast<double>(norm);
  if (includeTermVectors_ && !tfrNext_->vectors.empty()) {
    rv->Vectors.resize(tfrNext_->vectors.size());
    for (size_t i = 0; i < tfrNext_->vectors.size(); ++i) {
      const TermVector& v = tfrNext_->vectors[i];
      TermFieldVector& out = rv->Vectors[i];
      out.Field = indexReader_->index()->fieldCache().FieldIndexed(v.field);
      out.ArrayPositions = v.arrayPositions;
      out.Pos = v.pos;
      out.Start = v.start;
      out.End = v.end;
    }
  }
  return rv;
}

inline bool UpsideDownVoskTermFieldReader::StepIterator() {
  if (cursor_ == nullptr || closed_) return false;
  if (tfrNext_ != nullptr) {
    if (cursor_->Valid()) cursor_->Next();
  } else {
    // A new cursor already stands on the first posting.
    tfrNext_ = &tfrPrealloc_;
  }
  return true;
}

bool UpsideDownVoskTermFieldReader::SeekIterator(const IndexInternalID& id) {
  if (cursor_ == nullptr || closed_) return false;
  if (tfrNext_ == nullptr) tfrNext_ = &tfrPrealloc_;
  cursor_->Seek(id.view());
  return true;
}

errors::Result<TermFieldDoc*> UpsideDownVoskTermFieldReader::Next(
    TermFieldDoc* pre_alloc) {
  if (!StepIterator()) return nullptr;
  return DecodeCurrent(pre_alloc, nullptr);
}

errors::Result<TermFieldDoc*> UpsideDownVoskTermFieldReader::Advance(
    const IndexInternalID& id, TermFieldDoc* pre_alloc) {
  if (!SeekIterator(id)) return nullptr;
  return DecodeCurrent(pre_alloc, nullptr);
}

errors::Result<TermFieldDoc*> UpsideDownVoskTermFieldReader::NextViewingID(
    TermFieldDoc* pre_alloc, std::string_view* id) {
  if (!StepIterator()) return nullptr;
  return DecodeCurrent(pre_alloc, id);
}

errors::Result<TermFieldDoc*> UpsideDownVoskTermFieldReader::AdvanceViewingID(
    const IndexInternalID& target, TermFieldDoc* pre_alloc,
    std::string_view* id) {
  if (!SeekIterator(target)) return nullptr;
  return DecodeCurrent(pre_alloc, id);
}

errors::Status UpsideDownVoskTermFieldReader::Close() {
  if (closed_) return errors::Status();
  closed_ = true;
  if (indexReader_ != nullptr) {
    indexReader_->index()->mutable_stats().termSearchersFinished.fetch_add(1);
  }
  if (cursor_ != nullptr) return cursor_->Close();
  return errors::Status();
}

size_t UpsideDownVoskTermFieldReader::Size() const {
  size_t n = sizeof(UpsideDownVoskTermFieldReader) + sizeof(void*) +
             term_.size() + tfrPrealloc_.Size() + keyBuf_.size();
  if (tfrNext_ != nullptr) n += tfrNext_->Size();
  return n;
}

}  // namespace trovix::index::upsidedown
