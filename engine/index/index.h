// The index layer: what an inverted index offers to the rest of the engine.
//
// An index turns documents into rows of an ordered key-value store (Update)
// and lets search read them back through snapshot readers (Reader). A reader
// opens term field readers, which deliver the postings of one term in one
// field in ascending order of internal document id, one TermFieldDoc at a
// time. The records exchanged with search live here too:
//   IndexInternalID  a document's id inside the index (a byte string)
//   TermFieldDoc     one posting: id, frequency, norm, optional term vectors
//   TermFieldVector  one occurrence of a term as reported to search
//
// The concrete index type of this engine is "upside_down"
// (engine/index/upsidedown/index.h). Analysis of documents into rows is done
// by the shared AnalysisQueue (engine/index/analysis.h).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors/result.h"
#include "engine/errors/status.h"

namespace trovix::document {
class Document;
}  // namespace trovix::document

namespace trovix::index::store {
class KVStore;
}  // namespace trovix::index::store

namespace trovix::index {

struct AnalysisResult;

// The numbered errors of the index contract: every index type reports these
// conditions with these codes, so callers above the index need not know
// which type they hold.
extern const errors::ErrorDomain kErrorDomain;
enum class ErrorCode : int {
  // "unknown storage type": no store is registered under the name the index
  // was given.
  kUnknownStorageType = 1,
};
errors::Coded ToCoded(ErrorCode code);

// A document's identifier inside an index: a byte string. For the
// "upside_down" index it is the bytes of the document's external id.
// Ordered bytewise (unsigned bytes, a proper prefix sorts first).
// A plain value; one thread at a time.
class IndexInternalID {
 public:
  IndexInternalID() = default;
  explicit IndexInternalID(std::string_view bytes) : bytes_(bytes) {}

  // True when both hold the same bytes.
  bool Equals(const IndexInternalID& other) const {
    return bytes_ == other.bytes_;
  }
  // Negative, 0 or positive by bytewise order.
  int Compare(const IndexInternalID& other) const {
    return std::string_view(bytes_).compare(other.bytes_);
  }

  std::string_view view() const { return bytes_; }
  const std::string& bytes() const { return bytes_; }
  // Mutable access so that a record can be refilled in place without
  // giving up its storage.
  std::string& bytes() { return bytes_; }
  const char* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

  // Appends bytes, reusing the existing storage.
  void Append(std::string_view bytes) { bytes_.append(bytes); }
  void Assign(std::string_view bytes) { bytes_.assign(bytes); }
  // Empties the id and keeps its storage.
  void clear() { bytes_.clear(); }

  friend bool operator==(const IndexInternalID& a, const IndexInternalID& b) {
    return a.bytes_ == b.bytes_;
  }
  friend std::strong_ordering operator<=>(const IndexInternalID& a,
                                          const IndexInternalID& b) {
    int c = a.Compare(b);
    return c < 0 ? std::strong_ordering::less
                 : (c > 0 ? std::strong_ordering::greater
                          : std::strong_ordering::equal);
  }

 private:
  std::string bytes_;
};

// One occurrence of a term in a document, as reported to search.
struct TermFieldVector {
  std::string Field;  // the field's name
  std::vector<uint64_t> ArrayPositions;
  uint64_t Pos = 0;    // token position, counted from 1
  uint64_t Start = 0;  // byte offsets of the token in the field's text
  uint64_t End = 0;

  // Estimated memory: own size, one reference, the field name and 8 bytes
  // per array position.
  size_t Size() const;
};

// One posting handed to search. Callers pass the same record back on every
// step after Reset, so that reading postings allocates nothing beyond the
// growth of ID's buffer.
struct TermFieldDoc {
  std::string Term;  // left empty by the "upside_down" term field reader
  IndexInternalID ID;
  uint64_t Freq = 0;
  double Norm = 0;  // stored as a 32-bit float, widened
  std::vector<TermFieldVector> Vectors;

  // Clears every field; ID and Vectors become empty but keep their storage.
  TermFieldDoc& Reset();

  // Estimated memory: own size, one reference, the lengths of Term and ID
  // and the Size of each vector.
  size_t Size() const;
};

// Postings of one term in one field, in ascending order of document id.
// One thread at a time. Must be closed before the IndexReader it came from.
//
// Next and Advance fill `pre_alloc` when it is given and return it; with
// nullptr they fill a record owned by the reader, which stays valid until the
// next call on the reader or until it is closed. A null answer (no error)
// means there is no further posting; once exhausted, Next keeps answering
// null.
class TermFieldReader {
 public:
  virtual ~TermFieldReader() = default;

  // The first posting whose document id is >= `id` in bytewise order. An id
  // before the current posting re-positions the reader there.
  virtual errors::Result<TermFieldDoc*> Advance(const IndexInternalID& id,
                                                TermFieldDoc* pre_alloc) = 0;
  virtual errors::Status Close() = 0;
  // Number of documents having the term in the field.
  virtual uint64_t Count() const = 0;
  virtual errors::Result<TermFieldDoc*> Next(TermFieldDoc* pre_alloc) = 0;
  // Estimated memory in bytes.
  virtual size_t Size() const = 0;

  // As Next and Advance, with the posting's id given as `*id`, a view of
  // the reader's own bytes valid until the reader moves or is closed; the
  // record's ID may be left empty, which spares copying the id of a posting
  // the caller only looks at. The defaults copy it, through Next and
  // Advance.
  virtual errors::Result<TermFieldDoc*> NextViewingID(TermFieldDoc* pre_alloc,
                                                      std::string_view* id) {
    return ViewID(Next(pre_alloc), id);
  }
  virtual errors::Result<TermFieldDoc*> AdvanceViewingID(
      const IndexInternalID& target, TermFieldDoc* pre_alloc,
      std::string_view* id) {
    return ViewID(Advance(target, pre_alloc), id);
  }

 private:
  static errors::Result<TermFieldDoc*> ViewID(
      errors::Result<TermFieldDoc*> posting, std::string_view* id) {
    if (posting.ok() && *posting != nullptr) *id = (*posting)->ID.view();
    return posting;
  }
};

// Reads the document values of a fixed list of fields.
class DocValueReader {
 public:
  // Called once per (field name, term) pair of the visited document.
  using Visitor =
      std::function<void(std::string_view field, std::string_view term)>;

  virtual ~DocValueReader() = default;
  virtual errors::Status VisitDocValues(const IndexInternalID& id,
                                        const Visitor& visitor) = 0;
};

// A consistent snapshot of an index: the store snapshot together with the
// document count at the moment it was opened. Any number of readers may be
// open at once, each used by one thread at a time. Whoever opens a reader
// closes it, after closing every term field reader opened from it.
class IndexReader {
 public:
  virtual ~IndexReader() = default;

  // Closes the store snapshot and returns its result.
  virtual errors::Status Close() = 0;
  // The document count captured when the reader was opened.
  virtual errors::Result<uint64_t> DocCount() const = 0;
  // A reader of the document values of `fields`.
  virtual errors::Result<std::unique_ptr<index::DocValueReader>> DocValueReader(
      std::vector<std::string> fields) = 0;
  // The external id of a document: the same bytes as a string.
  virtual errors::Result<std::string> ExternalID(
      const IndexInternalID& id) const = 0;
  // The names of the fields the index knows, by field index.
  virtual errors::Result<std::vector<std::string>> Fields() const = 0;
  // The internal value stored under `key`, absent when there is none.
  virtual errors::Result<std::optional<std::string>> GetInternal(
      std::string_view key) const = 0;
  // The internal id of the document whose external id is `id`.
  virtual errors::Result<IndexInternalID> InternalID(
      std::string_view id) const = 0;
  // The postings of `term` in the field named `field`. A field or term the
  // index does not know gives a reader with Count 0 and no postings.
  // Frequency and norm are always decoded; term vectors only when asked.
  virtual errors::Result<std::unique_ptr<index::TermFieldReader>>
  TermFieldReader(std::string_view term, std::string_view field,
                  bool include_freq, bool include_norm,
                  bool include_term_vectors) = 0;

  // Called once per term of a dictionary scan with the term's bytes (valid
  // during the call) and the number of documents holding it; answers false
  // to end the scan.
  using TermVisitor =
      std::function<bool(std::string_view term, uint64_t doc_count)>;
  // Visits, in ascending bytewise order, the terms of the field named
  // `field` that begin with `prefix` and that some document still holds. A
  // field the index does not know has no terms. This default fails with
  // "term dictionary scans are not supported by this index".
  virtual errors::Status VisitFieldTerms(std::string_view field,
                                         std::string_view prefix,
                                         const TermVisitor& visit);
};

// Statistics by name, for the engine's published statistics.
using StatsMapValues = std::map<std::string, nlohmann::json>;

// The contract of an index type. Open once before anything else; Close
// once at the end. Update, SetInternal and DeleteInternal may be called from
// several threads at once (the index serialises its writes); Reader and the
// readers it returns may be used concurrently with updates.
class Index {
 public:
  virtual ~Index() = default;

  // The underlying store, for callers that need direct access.
  virtual errors::Result<store::KVStore*> Advanced() = 0;
  // Analyses a document into the rows it should have. Never fails. Runs on
  // an executor worker or on the submitter's thread (AnalysisQueue); `d` is
  // used by that thread alone meanwhile.
  virtual std::unique_ptr<AnalysisResult> Analyze(document::Document& d) = 0;
  virtual errors::Status Close() = 0;
  // Removes the document with external id `id`; absent ids are no error.
  virtual errors::Status Delete(std::string_view id) = 0;
  virtual errors::Status DeleteInternal(std::string_view key) = 0;
  virtual errors::Status Open() = 0;
  // A new snapshot reader.
  virtual errors::Result<std::unique_ptr<IndexReader>> Reader() = 0;
  virtual errors::Status SetInternal(std::string_view key,
                                     std::string_view value) = 0;
  // The counters as the JSON object of StatsMap.
  virtual nlohmann::json Stats() const = 0;
  virtual StatsMapValues StatsMap() const = 0;
  // Adds `d`, or replaces the document with the same id. `d` must stay alive
  // and untouched by others until Update returns.
  virtual errors::Status Update(document::Document& d) = 0;
  // One position of UpdateInOrder: the document to update, or, when none
  // could be made, the error that is that position's outcome.
  struct OrderedDocument {
    std::unique_ptr<document::Document> doc;
    errors::Status err;
  };
  // The id of the document at a position (the one the document source gives,
  // or would give when it fails), and that document.
  using IdSource = std::function<std::string_view(size_t n)>;
  using DocumentSource = std::function<OrderedDocument(size_t n)>;
  using UpdateOutcome = std::function<void(size_t n, errors::Status st)>;
  // Updates `count` documents, those `source` gives for the positions 0 to
  // count - 1, with the effect of one Update call per document, one after
  // the other in order, and passes each position's outcome to `outcome`, in
  // order, on the calling thread. `source` is called once per position and
  // `ids` any number of times, both possibly from several threads at once
  // for distinct positions and ahead of the writes; neither may touch the
  // index. Fails, with no outcome passed and the index unchanged, when the
  // documents cannot be taken in at all: memory runs out, or a thread the
  // work needs cannot be started. This default calls source, Update and
  // outcome in a loop and never fails.
  virtual errors::Status UpdateInOrder(size_t count, const IdSource& ids,
                                       const DocumentSource& source,
                                       const UpdateOutcome& outcome);
};

}  // namespace trovix::index
