// Updates: write the difference between a document's new rows and what its
// back-index row recorded, in one batch.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_set>

#include "engine/document/document.h"
#include "engine/index/upsidedown/merge.h"
#include "engine/index/upsidedown/upside_down.h"
#include "engine/sync/mutex.h"

namespace trovix::index::upsidedown {
namespace {

using Clock = std::chrono::steady_clock;

struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    return std::hash<std::string_view>()(s);
  }
};
using KeySet = std::unordered_set<std::string, KeyHash, std::equal_to<>>;

UpsideDownVoskRow* AsRow(IndexRow* row) {
  // Rows of an analysis result are this index type's own rows; anything else
  // cannot be written and is left out.
  return dynamic_cast<UpsideDownVoskRow*>(row);
}

// Moves the key of `row` into `scratch` (growing it only when the key does
// not fit) and returns a view of it.
std::string_view KeyInto(const UpsideDownVoskRow& row, std::string* scratch) {
  size_t size = row.KeySize();
  if (scratch->size() < size) scratch->resize(size);
  auto n = row.KeyTo(reinterpret_cast<uint8_t*>(scratch->data()));
  return std::string_view(scratch->data(), n.ok() ? *n : 0);
}

// The dictionary deltas of one batch. Keys are written one after the other
// into a flat buffer and combined by sorting once, which for the few dozen
// keys of an update is cheaper than a hash map that allocates per key or a
// linear search per add. One instance per thread is reused from batch to
// batch, so that once its buffers have grown a batch allocates nothing here.
class Deltas {
 public:
  struct Entry {
    uint32_t offset;  // of the key in keys_
    uint32_t size;
    int64_t delta;
  };

  void Clear() {
    keys_.clear();
    entries_.clear();
  }

  void Add(const TermFrequencyRow& row, int64_t delta) {
    size_t offset = keys_.size();
    keys_.resize(offset + row.DictionaryRowKeySize());
    size_t size = row.DictionaryRowKeyTo(
        reinterpret_cast<uint8_t*>(keys_.data() + offset));
    keys_.resize(offset + size);
    entries_.push_back(Entry{static_cast<uint32_t>(offset),
                             static_cast<uint32_t>(size), delta});
  }

  // Combines the deltas of equal keys; call once, after the last Add.
  void Finish() {
    std::sort(
        entries_.begin(), entries_.end(),
        [this](const Entry& a, const Entry& b) { return key(a) < key(b); });
    size_t out = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (out > 0 && key(entries_[out - 1]) == key(entries_[i])) {
        entries_[out - 1].delta += entries_[i].delta;
      } else {
        entries_[out++] = entries_[i];
      }
    }
    entries_.resize(out);
  }

  // Valid until the next Add or Clear.
  std::string_view key(const Entry& e) const {
    return std::string_view(keys_.data() + e.offset, e.size);
  }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::string keys_;
  std::vector<Entry> entries_;
};

}  // namespace

// Row keys end a document id at its end or at the byte 0xFF; an id that is
// empty or holds that byte would write rows that cannot be read back.
errors::Status CheckWritableID(std::string_view id) {
  if (id.empty()) return errors::New("document id cannot be empty");
  if (id.find(static_cast<char>(ByteSeparator)) != std::string::npos) {
    return errors::New("document id cannot contain the byte 0xff");
  }
  return errors::Status();
}

errors::Status UpsideDownVosk::Update(document::Document& d) {
  if (store_ == nullptr) return errors::New("index is not open");
  TROVIX_RETURN_IF_ERROR(CheckWritableID(d.ID));
  Clock::time_point analysis_start = Clock::now();
  std::unique_ptr<AnalysisResult> result;
  if (analysisQueue_ != nullptr) {
    AnalysisWork work = NewAnalysisWork(this, &d);
    analysisQueue_->Queue(&work);
    result = work.WaitResult();
  } else {
    result = Analyze(d);
  }
  stats_.analysisTime.fetch_add(NanosSince(analysis_start));
  return writeAnalyzed(d, *result);
}

errors::Status UpsideDownVosk::writeAnalyzed(document::Document& d,
                                             AnalysisResult& result) {
  sync::MutexLock write_lock(writeMutex_);
  auto reader_or = store_->Reader();
  if (!reader_or.ok()) return reader_or.status();
  std::unique_ptr<store::KVReader> reader = std::move(*reader_or);
  auto back = backIndexRowForDoc(reader.get(), d.ID);
  if (!back.ok()) {
    (void)reader->Close();
    stats_.errors.fetch_add(1);
    return back.status();
  }
  TROVIX_RETURN_IF_ERROR(reader->Close());
  return UpdateWithAnalysis(d, result, back->has_value() ? &**back : nullptr);
}

errors::Status UpsideDownVosk::UpdateWithAnalysis(
    document::Document& d, AnalysisResult& result,
    const BackIndexRow* backIndexRow) {
  Clock::time_point start = Clock::now();
  if (store_ == nullptr) return errors::New("index is not open");
  auto writer_or = store_->Writer();
  if (!writer_or.ok()) return writer_or.status();
  std::unique_ptr<store::KVWriter> writer = std::move(*writer_or);

  errors::Status err;
  // A new document's rows are all adds, which its analysis worker has
  // usually encoded already.
  const auto* prepared =
      backIndexRow == nullptr
          ? dynamic_cast<const PreparedAdds*>(result.prepared.get())
          : nullptr;
  if (prepared != nullptr && prepared->Describes(result.Rows)) {
    err = WritePreparedAdds(writer.get(), *prepared);
  } else {
    MergedRows merged = mergeOldAndNew(backIndexRow, result.Rows);
    const RowList* adds[1];
    const RowList* updates[1];
    const RowList* deletes[1];
    std::span<const RowList*const> add_lists, update_lists, delete_lists;
    if (!merged.addRows.empty()) {
      adds[0] = &merged.addRows;
      add_lists = adds;
    }
    if (!merged.updateRows.empty()) {
      updates[0] = &merged.updateRows;
      update_lists = updates;
    }
    if (!merged.deleteRows.empty()) {
      deletes[0] = &merged.deleteRows;
      delete_lists = deletes;
    }
    err = batchRows(writer.get(), add_lists, update_lists, delete_lists);
  }
  if (err.ok() && backIndexRow == nullptr) {
    sync::WriterLock lock(m_);
    ++docCount_;
  }
  stats_.indexTime.fetch_add(NanosSince(start));
  if (err.ok()) {
    stats_.updates.fetch_add(1);
    stats_.numPlainTextBytesIndexed.fetch_add(d.NumPlainTextBytes());
  } else {
    stats_.errors.fetch_add(1);
  }
  errors::Status close_err = writer->Close();
  if (err.ok()) err = close_err;
  return err;
}

errors::Status UpsideDownVosk::Delete(std::string_view id) {
  if (store_ == nullptr) return errors::New("index is not open");
  Clock::time_point start = Clock::now();
  sync::MutexLock write_lock(writeMutex_);
  auto reader_or = store_->Reader();
  if (!reader_or.ok()) return reader_or.status();
  std::unique_ptr<store::KVReader> reader = std::move(*reader_or);
  auto back = backIndexRowForDoc(reader.get(), id);
  if (!back.ok()) {
    (void)reader->Close();
    stats_.errors.fetch_add(1);
    return back.status();
  }
  TROVIX_RETURN_IF_ERROR(reader->Close());
  if (!back->has_value()) return errors::Status();

  auto writer_or = store_->Writer();
  if (!writer_or.ok()) return writer_or.status();
  std::unique_ptr<store::KVWriter> writer = std::move(*writer_or);
  // With no new rows, everything the document wrote becomes a delete row;
  // the back-index row itself goes too.
  MergedRows merged = mergeOldAndNew(&**back, {});
  BackIndexRow self = NewBackIndexRow(id, {}, {});
  merged.deleteRows.push_back(&self);
  const RowList* deletes[] = {&merged.deleteRows};
  errors::Status err = batchRows(writer.get(), {}, {}, deletes);
  if (err.ok()) {
    sync::WriterLock lock(m_);
    if (docCount_ > 0) --docCount_;
  }
  stats_.indexTime.fetch_add(NanosSince(start));
  if (err.ok()) {
    stats_.deletes.fetch_add(1);
  } else {
    stats_.errors.fetch_add(1);
  }
  errors::Status close_err = writer->Close();
  if (err.ok()) err = close_err;
  return err;
}

MergedRows mergeOldAndNew(const BackIndexRow* backIndexRow,
                          std::span<IndexRow* const> rows) {
  MergedRows out;
  if (backIndexRow == nullptr) {
    out.addRows.reserve(rows.size());
    for (IndexRow* r : rows) {
      if (UpsideDownVoskRow* row = AsRow(r)) out.addRows.push_back(row);
    }
    return out;
  }

  std::optional<KeySet> term_keys;
  std::optional<KeySet> stored_keys;
  std::vector<std::string> keys = backIndexRow->AllTermKeys();
  if (!keys.empty()) {
    term_keys.emplace(std::make_move_iterator(keys.begin()),
                      std::make_move_iterator(keys.end()));
  }
  keys = backIndexRow->AllStoredKeys();
  if (!keys.empty()) {
    stored_keys.emplace(std::make_move_iterator(keys.begin()),
                        std::make_move_iterator(keys.end()));
  }

  std::string scratch = GetRowBuffer();
  out.updateRows.reserve(rows.size());
  for (IndexRow* r : rows) {
    UpsideDownVoskRow* row = AsRow(r);
    if (row == nullptr) continue;
    std::optional<KeySet>* set = nullptr;
    if (row->kind() == RowKind::kTermFrequency) {
      set = &term_keys;
    } else if (row->kind() == RowKind::kStored) {
      set = &stored_keys;
    } else {
      out.updateRows.push_back(row);
      continue;
    }
    if (*set) {
      auto it = (*set)->find(KeyInto(*row, &scratch));
      if (it != (*set)->end()) {
        (*set)->erase(it);
        out.updateRows.push_back(row);
        continue;
      }
    }
    out.addRows.push_back(row);
  }
  PutRowBuffer(std::move(scratch));

  if (term_keys) {
    for (const std::string& key : *term_keys) {
      auto parsed = NewTermFrequencyRowK(key);
      if (!parsed.ok()) continue;
      auto row = std::make_unique<TermFrequencyRow>(std::move(*parsed));
      out.deleteRows.push_back(row.get());
      out.deleted.push_back(std::move(row));
    }
  }
  if (stored_keys) {
    for (const std::string& key : *stored_keys) {
      auto parsed = NewStoredRowK(key);
      if (!parsed.ok()) continue;
      auto row = std::make_unique<StoredRow>(std::move(*parsed));
      out.deleteRows.push_back(row.get());
      out.deleted.push_back(std::move(row));
    }
  }
  return out;
}

errors::Status UpsideDownVosk::batchRows(
    store::KVWriter* writer, std::span<const RowList* const> addRowsAll,
    std::span<const RowList* const> updateRowsAll,
    std::span<const RowList* const> deleteRowsAll) {
  thread_local Deltas deltas;
  deltas.Clear();
  int64_t add_count = 0, add_key_bytes = 0, add_value_bytes = 0;
  int64_t update_count = 0, update_key_bytes = 0, update_value_bytes = 0;
  int64_t delete_count = 0, delete_key_bytes = 0;

  for (const RowList* list : addRowsAll) {
    for (UpsideDownVoskRow* row : *list) {
      if (row->kind() == RowKind::kTermFrequency) {
        deltas.Add(*static_cast<TermFrequencyRow*>(row), 1);
      }
      ++add_count;
      add_key_bytes += static_cast<int64_t>(row->KeySize());
      add_value_bytes += static_cast<int64_t>(row->ValueSize());
    }
  }
  for (const RowList* list : updateRowsAll) {
    for (UpsideDownVoskRow* row : *list) {
      ++update_count;
      update_key_bytes += static_cast<int64_t>(row->KeySize());
      update_value_bytes += static_cast<int64_t>(row->ValueSize());
    }
  }
  for (const RowList* list : deleteRowsAll) {
    for (UpsideDownVoskRow* row : *list) {
      if (row->kind() == RowKind::kTermFrequency) {
        deltas.Add(*static_cast<TermFrequencyRow*>(row), -1);
      }
      ++delete_count;
      delete_key_bytes += static_cast<int64_t>(row->KeySize());
    }
  }
  deltas.Finish();
  int64_t merge_count = static_cast<int64_t>(deltas.entries().size());
  int64_t merge_key_bytes = 0;
  for (const Deltas::Entry& e : deltas.entries()) {
    merge_key_bytes += static_cast<int64_t>(e.size);
  }

  store::KVBatchOptions options;
  options.TotalBytes =
      add_key_bytes + add_value_bytes + update_key_bytes + update_value_bytes +
      delete_key_bytes +
      2 * (merge_key_bytes +
           merge_count * static_cast<int64_t>(DictionaryRowMaxValueSize));
  options.NumSets = add_count + update_count;
  options.NumDeletes = delete_count;
  options.NumMerges = merge_count;
  auto ex = writer->NewBatchEx(options);
  if (!ex.ok()) return ex.status();
  std::vector<char>& buf = ex->buffer;
  store::KVBatch* batch = ex->batch.get();
  size_t pos = 0;

  auto fail = [&](errors::Status err) {
    (void)batch->Close();
    return err;
  };
  auto lay_out_set = [&](UpsideDownVoskRow* row) -> errors::Status {
    auto* base = reinterpret_cast<uint8_t*>(buf.data());
    auto k = row->KeyTo(base + pos);
    if (!k.ok()) return k.status();
    auto v = row->ValueTo(base + pos + *k);
    if (!v.ok()) return v.status();
    batch->Set(std::string_view(buf.data() + pos, *k),
               std::string_view(buf.data() + pos + *k, *v));
    pos += *k + *v;
    return errors::Status();
  };

  for (const RowList* list : addRowsAll) {
    for (UpsideDownVoskRow* row : *list) {
      if (errors::Status err = lay_out_set(row); !err.ok()) return fail(err);
    }
  }
  for (const RowList* list : updateRowsAll) {
    for (UpsideDownVoskRow* row : *list) {
      if (errors::Status err = lay_out_set(row); !err.ok()) return fail(err);
    }
  }
  for (const RowList* list : deleteRowsAll) {
    for (UpsideDownVoskRow* row : *list) {
      auto k = row->KeyTo(reinterpret_cast<uint8_t*>(buf.data()) + pos);
      if (!k.ok()) return fail(k.status());
      batch->Delete(std::string_view(buf.data() + pos, *k));
      pos += *k;
    }
  }
  for (const Deltas::Entry& e : deltas.entries()) {
    std::string_view key = deltas.key(e);
    std::memcpy(buf.data() + pos, key.data(), key.size());
    char* operand = buf.data() + pos + key.size();
    PutDelta(operand, e.delta);
    // The operand is handed over as DictionaryRowMaxValueSize bytes: the
    // delta and two zero bytes that no reader of operands looks at.
    batch->Merge(std::string_view(buf.data() + pos, key.size()),
                 std::string_view(operand, DictionaryRowMaxValueSize));
    pos += key.size() + 8;
  }

  errors::Status err = writer->ExecuteBatch(batch);
  (void)batch->Close();
  return err;
}

bool PreparedAdds::Describes(std::span<IndexRow* const> rows) const {
  return rows.data() == rows_ && rows.size() == row_count_;
}

std::unique_ptr<PreparedAdds> PrepareAdds(std::span<IndexRow* const> rows) {
  // The sizes, deltas and layout below are those batchRows computes for the
  // same rows as its one add list; a test compares the two batches.
  thread_local Deltas deltas;
  deltas.Clear();
  uint64_t key_bytes = 0, value_bytes = 0;
  for (IndexRow* r : rows) {
    UpsideDownVoskRow* row = AsRow(r);
    if (row == nullptr) return nullptr;
    if (row->kind() == RowKind::kTermFrequency) {
      deltas.Add(*static_cast<TermFrequencyRow*>(row), 1);
    }
    key_bytes += row->KeySize();
    value_bytes += row->ValueSize();
  }
  deltas.Finish();
  uint64_t merge_count = deltas.entries().size();
  uint64_t merge_key_bytes = 0;
  for (const Deltas::Entry& e : deltas.entries()) merge_key_bytes += e.size;
  // Room for every piece at its upper bound. Each operand keeps all of its
  // DictionaryRowMaxValueSize bytes, the two after the delta zero: batchRows
  // records an operand before it writes the next key over those two bytes.
  uint64_t bound = key_bytes + value_bytes + merge_key_bytes +
                   merge_count * DictionaryRowMaxValueSize;
  if (bound > std::numeric_limits<uint32_t>::max()) return nullptr;

  auto out = std::make_unique<PreparedAdds>();
  out->options_.TotalBytes = static_cast<int64_t>(
      key_bytes + value_bytes +
      2 * (merge_key_bytes + merge_count * DictionaryRowMaxValueSize));
  out->options_.NumSets = static_cast<int64_t>(rows.size());
  out->options_.NumDeletes = 0;
  out->options_.NumMerges = static_cast<int64_t>(merge_count);
  out->bytes_.resize(bound);
  out->sets_.reserve(rows.size());
  out->merges_.reserve(merge_count);
  auto* base = reinterpret_cast<uint8_t*>(out->bytes_.data());
  size_t pos = 0;
  for (IndexRow* r : rows) {
    auto k = r->KeyTo(base + pos);
    if (!k.ok()) return nullptr;
    auto v = r->ValueTo(base + pos + *k);
    if (!v.ok()) return nullptr;
    out->sets_.push_back(PreparedAdds::Set{static_cast<uint32_t>(pos),
                                           static_cast<uint32_t>(*k),
                                           static_cast<uint32_t>(*v)});
    pos += *k + *v;
  }
  for (const Deltas::Entry& e : deltas.entries()) {
    std::string_view key = deltas.key(e);
    std::memcpy(base + pos, key.data(), key.size());
    PutDelta(reinterpret_cast<char*>(base + pos + key.size()), e.delta);
    out->merges_.push_back(PreparedAdds::Merge{
        static_cast<uint32_t>(pos), static_cast<uint32_t>(key.size())});
    pos += key.size() + DictionaryRowMaxValueSize;
  }
  out->bytes_.resize(pos);
  out->rows_ = rows.data();
  out->row_count_ = rows.size();
  return out;
}

errors::Status WritePreparedAdds(store::KVWriter* writer,
                                 const PreparedAdds& prepared) {
  auto ex = writer->NewBatchEx(prepared.options());
  if (!ex.ok()) return ex.status();
  // The batch copies what it records, so the pieces are recorded straight
  // from the prepared bytes rather than copied into the batch's buffer.
  store::KVBatch* batch = ex->batch.get();
  const char* base = prepared.bytes().data();
  for (const PreparedAdds::Set& set : prepared.sets()) {
    batch->Set(std::string_view(base + set.key, set.key_size),
               std::string_view(base + set.key + set.key_size, set.value_size));
  }
  for (const PreparedAdds::Merge& merge : prepared.merges()) {
    // As in batchRows: the operand is DictionaryRowMaxValueSize bytes, the
    // delta and two zero bytes no reader of operands looks at.
    batch->Merge(std::string_view(base + merge.key, merge.key_size),
                 std::string_view(base + merge.key + merge.key_size,
                                  DictionaryRowMaxValueSize));
  }
  errors::Status err = writer->ExecuteBatch(batch);
  (void)batch->Close();
  return err;
}

errors::Result<std::optional<BackIndexRow>> backIndexRowForDoc(
    store::KVReader* reader, std::string_view docID) {
  std::string buf = GetRowBuffer();
  size_t size = 1 + docID.size();
  if (buf.size() < size) buf.assign(2 * size, '\0');
  buf[0] = 'b';
  std::memcpy(buf.data() + 1, docID.data(), docID.size());
  auto value = reader->Get(std::string_view(buf.data(), size));
  errors::Result<std::optional<BackIndexRow>> rv =
      std::optional<BackIndexRow>();
  if (!value.ok()) {
    rv = value.status();
  } else if (value->has_value()) {
    auto row = NewBackIndexRowKV(std::string_view(buf.data(), size), **value);
    if (row.ok()) {
      rv = std::optional<BackIndexRow>(std::move(*row));
    } else {
      rv = row.status();
    }
  }
  PutRowBuffer(std::move(buf));
  return rv;
}

}  // namespace trovix::index::upsidedown
