// Snapshot readers of the "upside_down" index and its term field readers.
//
// An IndexReader pairs a store snapshot with the document count of the
// moment it was opened. Its term field readers walk the postings of one term
// in one field ('t', field, term, 0xFF, doc...) in ascending order of
// document id, decoding each posting straight into the TermFieldDoc the
// caller passes back on every step (term vectors go through a row record the
// reader holds), so stepping allocates nothing beyond the growth of the
// caller's id buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors/result.h"
#include "engine/index/index.h"
#include "engine/index/store/kvstore.h"
#include "engine/index/upsidedown/row.h"

namespace trovix::index::upsidedown {

class UpsideDownVosk;

// One thread at a time; any number of readers may be open at once. The index
// must outlive the reader.
class IndexReader final : public index::IndexReader {
 public:
  IndexReader(UpsideDownVosk* index, std::unique_ptr<store::KVReader> kvreader,
              uint64_t doc_count);
  ~IndexReader() override;

  // Closes the store snapshot; later lookups fail with "index reader is
  // closed". Idempotent.
  errors::Status Close() override;
  errors::Result<uint64_t> DocCount() const override;
  errors::Result<std::unique_ptr<index::DocValueReader>> DocValueReader(
      std::vector<std::string> fields) override;
  errors::Result<std::string> ExternalID(
      const IndexInternalID& id) const override;
  errors::Result<std::vector<std::string>> Fields() const override;
  errors::Result<std::optional<std::string>> GetInternal(
      std::string_view key) const override;
  errors::Result<IndexInternalID> InternalID(
      std::string_view id) const override;
  errors::Result<std::unique_ptr<index::TermFieldReader>> TermFieldReader(
      std::string_view term, std::string_view field, bool include_freq,
      bool include_norm, bool include_term_vectors) override;
  // A prefix walk of the field's dictionary rows ('d', field, term).
  errors::Status VisitFieldTerms(std::string_view field,
                                 std::string_view prefix,
                                 const TermVisitor& visit) override;

  UpsideDownVosk* index() const { return index_; }
  store::KVReader* kvreader() const { return kvreader_.get(); }

 private:
  UpsideDownVosk* index_;
  std::unique_ptr<store::KVReader> kvreader_;
  uint64_t docCount_;
  bool closed_ = false;
};

// A record holding a reader and the names of the fields whose document
// values it visits. Visiting is not supported by this index type.
class UpsideDownVoskDocValueReader final : public index::DocValueReader {
 public:
  UpsideDownVoskDocValueReader(IndexReader* reader,
                               std::vector<std::string> fields)
      : reader_(reader), fields_(std::move(fields)) {}

  // Succeeds without visiting anything when no fields were named; otherwise
  // fails with "document values are not supported by this index".
  errors::Status VisitDocValues(const IndexInternalID& id,
                                const Visitor& visitor) override;

 private:
  IndexReader* reader_;
  std::vector<std::string> fields_;
};

// The postings of one term in one field. One thread at a time; closed before
// the IndexReader it came from.
class UpsideDownVoskTermFieldReader final : public index::TermFieldReader {
 public:
  // Opens the reader: reads the term's dictionary count and, when the term
  // has a dictionary row, opens a prefix cursor over its postings.
  static errors::Result<std::unique_ptr<UpsideDownVoskTermFieldReader>>
  newUpsideDownVoskTermFieldReader(IndexReader* indexReader,
                                   std::string_view term, uint16_t field,
                                   bool includeFreq, bool includeNorm,
                                   bool includeTermVectors);
  ~UpsideDownVoskTermFieldReader() override;

  errors::Result<TermFieldDoc*> Advance(const IndexInternalID& id,
                                        TermFieldDoc* pre_alloc) override;
  errors::Status Close() override;
  uint64_t Count() const override { return count_; }
  errors::Result<TermFieldDoc*> Next(TermFieldDoc* pre_alloc) override;
  size_t Size() const override;
  // The id views the store cursor's key suffix.
  errors::Result<TermFieldDoc*> NextViewingID(TermFieldDoc* pre_alloc,
                                              std::string_view* id) override;
  errors::Result<TermFieldDoc*> AdvanceViewingID(const IndexInternalID& target,
                                                 TermFieldDoc* pre_alloc,
                                                 std::string_view* id) override;

 private:
  UpsideDownVoskTermFieldReader() = default;
  // Moves the cursor as Next and Advance do; false when there is nothing
  // to read.
  [[gnu::always_inline]] inline bool StepIterator();
  bool SeekIterator(const IndexInternalID& id);
  // Inlined into Next and Advance: one call fewer per posting. The id is
  // appended to the record, or, when `id` is given, viewed there instead.
  [[gnu::always_inline]] inline errors::Result<TermFieldDoc*> DecodeCurrent(
      TermFieldDoc* pre_alloc, std::string_view* id);

  uint64_t count_ = 0;
  IndexReader* indexReader_ = nullptr;             // null for an absent term
  std::unique_ptr<store::KVPrefixCursor> cursor_;  // null for an absent term
  std::string term_;
  TermFrequencyRow* tfrNext_ = nullptr;  // points at tfrPrealloc_ once started
  TermFrequencyRow tfrPrealloc_;
  std::string keyBuf_;
  TermFieldDoc own_;  // filled when the caller passes no record
  uint16_t field_ = 0;
  bool includeTermVectors_ = false;
  bool closed_ = false;
};

}  // namespace trovix::index::upsidedown
