// The "upside_down" inverted index: every piece of its state is a row
// (row.h) of an ordered key-value store.
//
// Opening builds the store through the store registry and either writes the
// version row into an empty store or loads the field names and counts the
// documents of an existing one. An Update hands its document to the shared
// AnalysisQueue, which calls Analyze (on an executor worker, or on the
// updating thread when none has begun it) to produce the document's rows;
// the update then compares them with the rows recorded in the document's
// back-index row and writes the difference in one batch, dictionary counts
// changing through merge operands (merge.h) that the store folds in. Readers
// (reader.h) are store snapshots with the document count of their moment.
//
// Thread-safe. Lock order: writeMutex_ first, then (one after the other,
// never nested) the store's own lock inside a batch and m_. Readers take only
// the store's short lock and m_ shared, never writeMutex_. The field cache
// locks itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/errors/result.h"
#include "engine/errors/status.h"
#include "engine/index/analysis.h"
#include "engine/index/field_cache.h"
#include "engine/index/index.h"
#include "engine/index/store/kvstore.h"
#include "engine/index/upsidedown/row.h"
#include "engine/sync/mutex.h"

namespace trovix::document {
class Field;
}  // namespace trovix::document

namespace trovix::index::upsidedown {

// The registered name of this index type.
inline constexpr std::string_view kName = "upside_down";

// The domain of this index type's own numbered errors; an unknown store is
// the index contract's index::ErrorCode::kUnknownStorageType.
extern const errors::ErrorDomain kErrorDomain;
enum class ErrorCode : int {
  // "incompatible version, %d is supported".
  kIncompatibleVersion = 2,
};
errors::Coded ToCoded(ErrorCode code);

class UpsideDownVosk;
class IndexReader;

// Nanoseconds since `start`: what the time counters below add up.
inline uint64_t NanosSince(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now() - start)
          .count());
}

// Counters of one index, each changed only by atomic addition and read
// without a lock.
struct indexStat {
  std::atomic<uint64_t> updates{0};
  std::atomic<uint64_t> deletes{0};
  std::atomic<uint64_t> batches{0};
  std::atomic<uint64_t> errors{0};
  std::atomic<uint64_t> analysisTime{0};  // nanoseconds
  std::atomic<uint64_t> indexTime{0};     // nanoseconds
  std::atomic<uint64_t> termSearchersStarted{0};
  std::atomic<uint64_t> termSearchersFinished{0};
  std::atomic<uint64_t> numPlainTextBytesIndexed{0};
  const UpsideDownVosk* i = nullptr;

  // "updates", "deletes", "batches", "errors", "analysis_time",
  // "index_time", "term_searchers_started", "term_searchers_finished",
  // "num_plain_text_bytes_indexed", and "kv" when the store has statistics.
  StatsMapValues statsMap() const;
  // The JSON object of statsMap.
  nlohmann::json MarshalJSON() const;
};

// The row lists `batchRows` writes; each inner list is borrowed.
using RowList = std::vector<UpsideDownVoskRow*>;

class UpsideDownVosk final : public Index {
 public:
  // Prefer NewUpsideDownVosk.
  UpsideDownVosk(std::string store_name, store::KVStoreConfig store_config,
                 std::shared_ptr<AnalysisQueue> analysis_queue);
  ~UpsideDownVosk() override;

  // --- the index contract ---
  errors::Result<store::KVStore*> Advanced() override;
  std::unique_ptr<AnalysisResult> Analyze(document::Document& d) override;
  errors::Status Close() override;
  errors::Status Delete(std::string_view id) override;
  errors::Status DeleteInternal(std::string_view key) override;
  // Fails with "unknown storage type", the store constructor's error,
  // "incompatible version, %d is supported", row parse errors or store
  // errors. Called once, before anything else.
  errors::Status Open() override;
  // Fails with "error opening store reader: %v".
  errors::Result<std::unique_ptr<index::IndexReader>> Reader() override;
  errors::Status SetInternal(std::string_view key,
                             std::string_view value) override;
  nlohmann::json Stats() const override;
  StatsMapValues StatsMap() const override;
  // Fails with "document id cannot be empty" or "document id cannot contain
  // the byte 0xff" before anything is analysed, besides store and row errors.
  errors::Status Update(document::Document& d) override;

  // The bulk build (bulk_build.cc): into an index that holds no document
  // yet, the documents are analysed in chunks on the calling thread and the
  // workers of the analysis queue's executor (no more threads than the
  // process may run on; the calling thread alone without a queue), their
  // rows sorted once and loaded into the store as its read-optimised
  // content, leaving exactly the rows, counts and outcomes of one Update per
  // document in order. An index that already holds documents, or a store
  // that cannot be loaded so, takes the Update calls themselves. Fails with
  // "cannot build the index: ..." when memory runs out; a worker that cannot
  // be started leaves its chunks to the threads there are.
  errors::Status UpdateInOrder(size_t count, const IdSource& ids,
                               const DocumentSource& source,
                               const UpdateOutcome& outcome) override;
  // Analyze without the encoded add batch, for the bulk build.
  std::unique_ptr<AnalysisResult> AnalyzeRows(document::Document& d);

  // --- updates ---
  // Writes the difference between `result` and what `backIndexRow` (the
  // document's previous back-index row, or null) recorded.
  errors::Status UpdateWithAnalysis(document::Document& d,
                                    AnalysisResult& result,
                                    const BackIndexRow* backIndexRow);
  // Writes the rows of the lists as one batch: add and update rows are set,
  // delete rows deleted; every posting added or deleted adds +1 or -1 to its
  // term's dictionary count through a merge.
  errors::Status batchRows(store::KVWriter* writer,
                           std::span<const RowList* const> addRowsAll,
                           std::span<const RowList* const> updateRowsAll,
                           std::span<const RowList* const> deleteRowsAll);

  // --- fields ---
  // The field's index, and a new FieldRow the caller must write when the
  // name was not known yet.
  std::pair<uint16_t, std::optional<FieldRow>> fieldIndexOrNewRow(
      std::string_view name);

  FieldCache& fieldCache() { return fieldCache_; }
  const indexStat& stats() const { return stats_; }
  indexStat& mutable_stats() { return stats_; }
  uint64_t docCount() const;
  store::KVStore* store() const { return store_.get(); }

 private:
  friend class upsidedown::IndexReader;

  // Update's write of an analysed document: takes writeMutex_, reads the
  // document's back-index row and writes the difference.
  errors::Status writeAnalyzed(document::Document& d, AnalysisResult& result);
  errors::Status loadSchema(store::KVReader* reader);
  errors::Result<uint64_t> countDocs(store::KVReader* reader);
  errors::Status init(store::KVStore* store, store::KVReader* reader);

  // Set at construction.
  const uint8_t version_ = Version;
  const std::string path_;  // always empty: this index lives in memory
  const std::string storeName_;
  const store::KVStoreConfig storeConfig_;
  const std::shared_ptr<AnalysisQueue> analysisQueue_;

  // Set by Open, before any other use.
  std::unique_ptr<store::KVStore> store_;

  FieldCache fieldCache_;
  indexStat stats_;

  mutable sync::SharedMutex m_;
  uint64_t docCount_ GUARDED_BY(m_) = 0;

  // Serialises Open, updates and internal-value writes.
  sync::Mutex writeMutex_;
};

// NewUpsideDownVosk: a new, unopened index over the store registered under
// `store_name`. Never fails.
errors::Result<std::unique_ptr<Index>> NewUpsideDownVosk(
    std::string_view store_name, const store::KVStoreConfig& store_config,
    std::shared_ptr<AnalysisQueue> analysis_queue);

// The stored-row type byte of a field kind: 't' text, 'd' date-time, 'c'
// composite, 'x' anything else.
uint8_t encodeFieldType(const document::Field& f);

// Row keys end a document id at its end or at the byte 0xFF: fails with
// "document id cannot be empty" or "document id cannot contain the byte
// 0xff" for an id that would write rows that cannot be read back.
errors::Status CheckWritableID(std::string_view id);

// mergeOldAndNew: splits `rows` into rows to add and rows to rewrite, and
// turns what `backIndexRow` recorded but `rows` lack into rows to delete
// (owned by `deleted`, listed in `deleteRows`).
struct MergedRows {
  RowList addRows;
  RowList updateRows;
  RowList deleteRows;
  std::vector<std::unique_ptr<UpsideDownVoskRow>> deleted;
};
MergedRows mergeOldAndNew(const BackIndexRow* backIndexRow,
                          std::span<IndexRow* const> rows);

// The batch that writes a document's rows into an index that has no
// back-index row for it: every row set, in order, then one +1 merge per
// posting's dictionary key, laid out byte for byte as batchRows lays out the
// same rows given as its one add list. The analysis worker prepares it while
// the rows are still in its cache, so that the writer, which holds the write
// lock, only hands the pieces to the store's batch. Immutable once made.
class PreparedAdds final : public RowStorage {
 public:
  // Piece offsets and lengths in bytes().
  struct Set {
    uint32_t key;
    uint32_t key_size;
    uint32_t value_size;  // the value follows the key
  };
  struct Merge {
    uint32_t key;
    uint32_t key_size;  // the operand follows the key
  };

  // The rows this batch was prepared from, to check that a result still
  // holds them.
  bool Describes(std::span<IndexRow* const> rows) const;

  const store::KVBatchOptions& options() const { return options_; }
  const std::string& bytes() const { return bytes_; }
  const std::vector<Set>& sets() const { return sets_; }
  const std::vector<Merge>& merges() const { return merges_; }

 private:
  friend std::unique_ptr<PreparedAdds> PrepareAdds(
      std::span<IndexRow* const> rows);

  store::KVBatchOptions options_;
  std::string bytes_;
  std::vector<Set> sets_;
  std::vector<Merge> merges_;
  IndexRow* const* rows_ = nullptr;  // borrowed from the result's Rows
  size_t row_count_ = 0;
};

// Encodes `rows` as the add list of a batch. Null when a row is not one of
// this index type's or fails to encode (the writer then takes the general
// path, which reports the failure), or when the batch would exceed 4 GiB.
std::unique_ptr<PreparedAdds> PrepareAdds(std::span<IndexRow* const> rows);

// Records `prepared` in a batch of `writer` and executes it: the same batch,
// and the same failures, as batchRows with the prepared rows as its one add
// list.
errors::Status WritePreparedAdds(store::KVWriter* writer,
                                 const PreparedAdds& prepared);

// backIndexRowForDoc: the document's back-index row, or nullopt when it has
// none.
errors::Result<std::optional<BackIndexRow>> backIndexRowForDoc(
    store::KVReader* reader, std::string_view docID);

// Registers NewUpsideDownVosk under "upside_down" in the index-type registry.
// Idempotent and thread-safe.
void RegisterUpsideDown();

}  // namespace trovix::index::upsidedown
