/*
 * Runs the life of an index over a pluggable key-value store: construction records the store's
 * name and configuration, and Open builds the store, then either loads the existing schema and
 * document count or writes a version row into a fresh one. Until Open succeeds store_ stays null,
 * which the operations here test before using it. writeMutex_ serialises Open and the internal-row
 * writes with document updates and deletes, while m_ guards just docCount_, so readers can take
 * the count while a write is in progress. Field numbers come from fieldCache_, refilled from the
 * stored field rows at open.
 */
#include "engine/index/upsidedown/upside_down.h"

#include <chrono>

#include "engine/index/upsidedown/merge.h"
#include "engine/index/upsidedown/reader.h"
#include "engine/registry/registry.h"
#include "engine/sync/mutex.h"

namespace trovix::index::upsidedown {

const errors::ErrorDomain kErrorDomain{"upside_down"};

// The result points at kErrorDomain instead of copying it, which works because the domain has
// static storage and outlives the errors that refer to it.
errors::Coded ToCoded(ErrorCode code) {
  return errors::Coded{&kErrorDomain, static_cast<int>(code)};
}

namespace {

errors::Status NotOpen() { return errors::New("index is not open"); }

}  // namespace

// --- statistics ------------------------------------------------------------

StatsMapValues indexStat::statsMap() const {
  // The counters are loaded one at a time without a common lock, so a map taken during an update
  // can mix values from before and after it.
  StatsMapValues m;
  m["updates"] = updates.load();
  m["deletes"] = deletes.load();
  m["batches"] = batches.load();
  m["errors"] = errors.load();
  // Both times are running sums: two updates that take 3 ms each in the write step add 6,000,000
  // ns to index_time.
  m["analysis_time"] = analysisTime.load();
  m["index_time"] = indexTime.load();
  m["term_searchers_started"] = termSearchersStarted.load();
  m["term_searchers_finished"] = termSearchersFinished.load();
  m["num_plain_text_bytes_indexed"] = numPlainTextBytesIndexed.load();
  if (i != nullptr) {
    // Store statistics are optional. The cast gives null for a null store or one that does not
    // implement KVStoreStats, and the "kv" entry is then left out.
    if (auto* kv = dynamic_cast<const store::KVStoreStats*>(i->store())) {
      m["kv"] = kv->StatsMap();
    }
  }
  return m;
}

nlohmann::json indexStat::MarshalJSON() const { return statsMap(); }

// --- the index -------------------------------------------------------------

UpsideDownVosk::UpsideDownVosk(std::string store_name,
                               store::KVStoreConfig store_config,
                               std::shared_ptr<AnalysisQueue> analysis_queue)
    : storeName_(std::move(store_name)),
      storeConfig_(std::move(store_config)),
      analysisQueue_(std::move(analysis_queue)) {
  // The back pointer lets statsMap reach the store, which does not exist yet at this point.
  stats_.i = this;
}

UpsideDownVosk::~UpsideDownVosk() = default;

// Nothing is opened or checked here; an unknown store name is reported by Open, which must succeed
// before the index can be used.
errors::Result<std::unique_ptr<Index>> NewUpsideDownVosk(
    std::string_view store_name, const store::KVStoreConfig& store_config,
    std::shared_ptr<AnalysisQueue> analysis_queue) {
  return std::unique_ptr<Index>(std::make_unique<UpsideDownVosk>(
      std::string(store_name), store_config, std::move(analysis_queue)));
}

void RegisterUpsideDown() {
  // Repeated or concurrent calls register the type once, and a concurrent caller waits until that
  // registration is done.
  static std::once_flag once;
  std::call_once(once, [] {
    registry::RegisterIndexType(
        kName,
        [](std::string_view store_name, const registry::Config& store_config,
           std::shared_ptr<AnalysisQueue> queue) {
          return NewUpsideDownVosk(store_name, store_config, std::move(queue));
        });
  });
}

// The index keeps ownership of the store. Before a successful Open this is an ok result holding a
// null pointer, so callers must check the pointer too.
errors::Result<store::KVStore*> UpsideDownVosk::Advanced() {
  return store_.get();
}

uint64_t UpsideDownVosk::docCount() const {
  sync::SharedLock lock(m_);
  return docCount_;
}

errors::Status UpsideDownVosk::Open() {
  sync::MutexLock write_lock(writeMutex_);
  if (store_ != nullptr) return errors::New("index is already open");

  registry::KVStoreConstructor constructor =
      registry::KVStoreConstructorByName(storeName_);
  if (!constructor) {
    return errors::WithCode(
        index::kErrorDomain,
        static_cast<int>(index::ErrorCode::kUnknownStorageType),
        "unknown storage type");
  }
  // Back-index and stored rows are read only when a document changes,
  // never by a search: a store that can keep such rows compressed is told
  // which they are, unless its configuration says otherwise.
  store::KVStoreConfig config = storeConfig_;
  // A value the caller has set wins, even a null one, since just the key's presence is tested. A
  // configuration that is not a JSON object is passed on unchanged.
  if (config.is_object() && !config.contains("packed_first_bytes")) {
    config["packed_first_bytes"] = kSeldomReadKinds;
  }
  // The store needs the merge operator because batchRows records dictionary changes as merges of
  // signed deltas, not as finished values.
  auto kv = constructor(mergeOperator(), config);
  if (!kv.ok()) return kv.status();
  std::unique_ptr<store::KVStore> store = std::move(*kv);

  auto reader_or = store->Reader();
  if (!reader_or.ok()) return reader_or.status();
  std::unique_ptr<store::KVReader> reader = std::move(*reader_or);

  // The version row tells an existing index from a new store: init writes it, so its absence means
  // there is no schema to load.
  auto version = reader->Get(VersionKey);
  if (!version.ok()) {
    (void)reader->Close();
    return version.status();
  }

  errors::Status err;
  if (version->has_value()) {
    err = loadSchema(reader.get());
    if (!err.ok()) {
      (void)reader->Close();
      return err;
    }
    auto count = countDocs(reader.get());
    if (count.ok()) {
      sync::WriterLock lock(m_);
      docCount_ = *count;
    }
    // The reader is closed even when counting failed, and the counting error then replaces the
    // result of the close.
    err = reader->Close();
    if (!count.ok()) err = count.status();
  } else {
    err = init(store.get(), reader.get());
  }
  // A failed open leaves the index without a store, so that every later
  // operation reports it instead of working on a half-prepared index.
  if (err.ok()) store_ = std::move(store);
  return err;
}

// Errors leave the loop by break, not return, so that the iterator is closed on each path; an
// earlier error takes precedence over one from closing.
errors::Status UpsideDownVosk::loadSchema(store::KVReader* reader) {
  std::unique_ptr<store::KVIterator> it = reader->PrefixIterator("f");
  errors::Status err;
  for (store::KVEntry e = it->Current(); e.valid;
       it->Next(), e = it->Current()) {
    auto field = NewFieldRowKV(e.key, e.value);
    if (!field.ok()) {
      err = field.status();
      break;
    }
    fieldCache_.AddExisting(field->name, field->index);
  }
  if (err.ok()) {
    auto value = reader->Get(VersionKey);
    if (!value.ok()) {
      err = value.status();
    } else {
      auto version = NewVersionRowKV(VersionKey, value->value_or(""));
      if (!version.ok()) {
        err = version.status();
      } else if (version->version != version_) {
        err = errors::WithCode(
            kErrorDomain, static_cast<int>(ErrorCode::kIncompatibleVersion),
            fmt::format("incompatible version, {} is supported", version_));
      }
    }
  }
  errors::Status close_err = it->Close();
  if (err.ok()) err = close_err;
  return err;
}

// Each document has one row under "b", so three such rows give a count of 3. This scans them all,
// which is why it runs at open and Update and Delete then adjust docCount_ by one.
errors::Result<uint64_t> UpsideDownVosk::countDocs(store::KVReader* reader) {
  std::unique_ptr<store::KVIterator> it = reader->PrefixIterator("b");
  uint64_t count = 0;
  for (; it->Valid(); it->Next()) ++count;
  TROVIX_RETURN_IF_ERROR(it->Close());
  return count;
}

errors::Status UpsideDownVosk::init(store::KVStore* store,
                                    store::KVReader* reader) {
  // The reader is closed here, before writing starts, so Open must not close it again on this
  // path.
  TROVIX_RETURN_IF_ERROR(reader->Close());
  auto writer_or = store->Writer();
  if (!writer_or.ok()) return writer_or.status();
  std::unique_ptr<store::KVWriter> writer = std::move(*writer_or);
  VersionRow version = NewVersionRow(version_);
  // Passed as an update, the version row becomes a plain set; not being a term-frequency row, it
  // adds no dictionary merge.
  RowList updates = {&version};
  const RowList* update_lists[] = {&updates};
  errors::Status err = batchRows(writer.get(), {}, update_lists, {});
  errors::Status close_err = writer->Close();
  if (err.ok()) err = close_err;
  return err;
}

errors::Status UpsideDownVosk::Close() {
  // Closing an index that was never opened, or whose Open failed, succeeds without doing anything.
  if (store_ == nullptr) return errors::Status();
  return store_->Close();
}

nlohmann::json UpsideDownVosk::Stats() const { return stats_.MarshalJSON(); }

StatsMapValues UpsideDownVosk::StatsMap() const { return stats_.statsMap(); }

errors::Status UpsideDownVosk::SetInternal(std::string_view key,
                                           std::string_view value) {
  sync::MutexLock write_lock(writeMutex_);
  if (store_ == nullptr) return NotOpen();
  auto writer_or = store_->Writer();
  if (!writer_or.ok()) return writer_or.status();
  std::unique_ptr<store::KVWriter> writer = std::move(*writer_or);
  // Internal rows carry no dictionary deltas, so they go straight into a batch without batchRows.
  std::unique_ptr<store::KVBatch> batch = writer->NewBatch();
  InternalRow row = NewInternalRow(key, value);
  batch->Set(row.Key(), row.val);
  errors::Status err = writer->ExecuteBatch(batch.get());
  (void)batch->Close();
  errors::Status close_err = writer->Close();
  if (err.ok()) err = close_err;
  return err;
}

errors::Status UpsideDownVosk::DeleteInternal(std::string_view key) {
  sync::MutexLock write_lock(writeMutex_);
  if (store_ == nullptr) return NotOpen();
  auto writer_or = store_->Writer();
  if (!writer_or.ok()) return writer_or.status();
  std::unique_ptr<store::KVWriter> writer = std::move(*writer_or);
  std::unique_ptr<store::KVBatch> batch = writer->NewBatch();
  batch->Delete(NewInternalRow(key, "").Key());
  errors::Status err = writer->ExecuteBatch(batch.get());
  (void)batch->Close();
  errors::Status close_err = writer->Close();
  if (err.ok()) err = close_err;
  return err;
}

errors::Result<std::unique_ptr<index::IndexReader>> UpsideDownVosk::Reader() {
  if (store_ == nullptr) return NotOpen();
  auto kv = store_->Reader();
  if (!kv.ok()) {
    return errors::Errorf("error opening store reader: {}",
                          kv.status().message());
  }
  uint64_t count;
  {
    // m_ is held just for the copy. The reader gets the number as it is now, and later updates do
    // not change it.
    sync::SharedLock lock(m_);
    count = docCount_;
  }
  return std::unique_ptr<index::IndexReader>(
      std::make_unique<upsidedown::IndexReader>(this, std::move(*kv), count));
}

std::pair<uint16_t, std::optional<FieldRow>> UpsideDownVosk::fieldIndexOrNewRow(
    std::string_view name) {
  // A known name yields its index and no row. A new one also yields the field row, which has to be
  // written for loadSchema to restore the same number at the next open.
  auto [index, existed] = fieldCache_.FieldNamed(name, true);
  if (existed) return {index, std::nullopt};
  return {index, NewFieldRow(index, name)};
}

}  // namespace trovix::index::upsidedown
