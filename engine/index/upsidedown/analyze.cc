// Analysis of one document into the rows it should have in the index.

#include <cmath>
#include <new>

#include "engine/document/document.h"
#include "engine/index/upsidedown/upside_down.h"

namespace trovix::index::upsidedown {
namespace {

// Storage of the rows of one result. The result's row list borrows from
// these; postings of one field live in one block.
struct FieldRowBox final : RowStorage {
  explicit FieldRowBox(FieldRow r) : row(std::move(r)) {}
  FieldRow row;
};
struct StoredRowBox final : RowStorage {
  explicit StoredRowBox(StoredRow r) : row(std::move(r)) {}
  StoredRow row;
};
struct BackIndexRowBox final : RowStorage {
  explicit BackIndexRowBox(BackIndexRow r) : row(std::move(r)) {}
  BackIndexRow row;
};

// Blocks of posting rows kept for reuse by the thread that frees them. A
// result is freed by whoever analyses the next work (usually the thread that
// made it, see AnalysisWork::spent), and a reused row keeps the storage of its
// strings and vectors, so that filling it again allocates nothing: that saves
// an allocation and a free per posting (its term vectors) and per term too long
// for a short string. At most kMaxPooledBlocks blocks are kept per thread.
class PostingPool {
 public:
  static constexpr size_t kMaxPooledBlocks = 64;

  ~PostingPool() { gone_ = true; }

  // This thread's pool, or null while the thread is exiting and its pool is
  // already destroyed.
  static PostingPool* ThisThread() {
    if (gone_) return nullptr;
    thread_local PostingPool pool;
    return &pool;
  }

  // A block of at least `n` rows, whose contents are stale.
  std::vector<TermFrequencyRow> Take(size_t n) {
    std::vector<TermFrequencyRow> rows;
    if (!free_.empty()) {
      rows = std::move(free_.back());
      free_.pop_back();
    }
    if (rows.size() < n) rows.resize(n);
    return rows;
  }

  // Called from destructors: when memory is too short to keep the block, it
  // is freed instead.
  void Give(std::vector<TermFrequencyRow>&& rows) noexcept {
    if (free_.size() >= kMaxPooledBlocks) return;
    try {
      free_.push_back(std::move(rows));
    } catch (const std::bad_alloc&) {
    }
  }

 private:
  // Trivially destructible, so still readable once the pool is destroyed.
  static thread_local bool gone_;
  std::vector<std::vector<TermFrequencyRow>> free_;
};

thread_local bool PostingPool::gone_ = false;

// The postings of one field: the first `n` rows of a block that may be
// longer, taken from and given back to the freeing thread's pool.
struct PostingBlock final : RowStorage {
  explicit PostingBlock(size_t n) {
    if (PostingPool* pool = PostingPool::ThisThread()) {
      rows = pool->Take(n);
    } else {
      rows.resize(n);
    }
  }
  ~PostingBlock() override {
    if (PostingPool* pool = PostingPool::ThisThread()) {
      pool->Give(std::move(rows));
    }
  }
  std::vector<TermFrequencyRow> rows;
};

// What one call knows about one field index. Documents have a handful of
// fields, so a short list searched linearly beats four hash maps.
struct FieldState {
  uint16_t index = 0;
  std::string name;
  bool hasFrequencies = false;
  analysis::TokenFrequencies frequencies;
  int64_t length = 0;
  bool includeTermVectors = false;
};

class Analysis {
 public:
  // `prepare`: also encode the rows as the add batch of a new document.
  Analysis(UpsideDownVosk* index, document::Document& d, AnalysisResult* rv,
           bool prepare)
      : index_(index), d_(d), rv_(rv), prepare_(prepare) {}

  void Run() {
    rv_->DocID = d_.ID;
    rv_->Rows.reserve(100);
    // A quote's stored row, two posting blocks and its back-index row, with
    // room for the field rows of the first documents, so that the list of
    // storage does not grow one entry at a time.
    rv_->storage.reserve(8);
    fields_.reserve(4);

    for (const auto& f : d_.Fields) AnalyseField(*f, true);
    if (!d_.CompositeFields.empty()) {
      for (FieldState& state : fields_) {
        if (!state.hasFrequencies) continue;
        for (const auto& c : d_.CompositeFields) {
          c->Compose(state.name, state.length, state.frequencies);
        }
      }
      for (const auto& c : d_.CompositeFields) AnalyseField(*c, false);
    }

    size_t terms = 0;
    size_t entries = 0;
    for (const FieldState& state : fields_) {
      if (!state.hasFrequencies) continue;
      terms += state.frequencies.size();
      ++entries;
    }
    rv_->Rows.reserve(rv_->Rows.size() + 1 + terms);

    std::vector<BackIndexTermsEntry> terms_entries;
    terms_entries.reserve(entries);
    for (FieldState& state : fields_) {
      if (state.hasFrequencies) IndexField(state, &terms_entries);
    }

    auto back = std::make_unique<BackIndexRowBox>(NewBackIndexRow(
        d_.ID, std::move(terms_entries), std::move(store_entries_)));
    rv_->Rows.push_back(&back->row);
    rv_->storage.push_back(std::move(back));
    if (prepare_) rv_->prepared = PrepareAdds(rv_->Rows);
  }

 private:
  FieldState& State(uint16_t index) {
    for (FieldState& s : fields_) {
      if (s.index == index) return s;
    }
    fields_.emplace_back();
    fields_.back().index = index;
    return fields_.back();
  }

  uint16_t FieldIndex(std::string_view name) {
    auto [index, row] = index_->fieldIndexOrNewRow(name);
    if (row) {
      auto box = std::make_unique<FieldRowBox>(std::move(*row));
      rv_->Rows.push_back(&box->row);
      rv_->storage.push_back(std::move(box));
    }
    return index;
  }

  void AnalyseField(document::Field& f, bool storable) {
    uint16_t index = FieldIndex(f.Name());
    FieldState& state = State(index);
    state.name = std::string(f.Name());
    document::IndexingOptions options = f.Options();
    if (options.IsIndexed()) {
      document::AnalyzedField analyzed = f.Analyze();
      if (!state.hasFrequencies) {
        state.frequencies = std::move(analyzed.frequencies);
        state.hasFrequencies = true;
      } else {
        state.frequencies.MergeAll(f.Name(), analyzed.frequencies);
      }
      state.length += analyzed.length;
      state.includeTermVectors = options.IncludeTermVectors();
    }
    if (storable && options.IsStored()) StoreField(f, index);
  }

  void StoreField(const document::Field& f, uint16_t index) {
    std::span<const uint64_t> positions = f.ArrayPositions();
    std::vector<uint64_t> array_positions(positions.begin(), positions.end());
    auto box = std::make_unique<StoredRowBox>(NewStoredRow(
        d_.ID, index, array_positions, encodeFieldType(f), f.Value()));
    rv_->Rows.push_back(&box->row);
    rv_->storage.push_back(std::move(box));
    store_entries_.push_back(
        BackIndexStoreEntry{index, std::move(array_positions), ""});
  }

  void IndexField(FieldState& state,
                  std::vector<BackIndexTermsEntry>* terms_entries) {
    // One norm per field; a field without terms writes no posting, so the
    // infinite norm of a zero length never reaches a row.
    float norm =
        static_cast<float>(1.0 / std::sqrt(static_cast<double>(state.length)));
    size_t n = state.frequencies.size();
    BackIndexTermsEntry entry;
    entry.field = state.index;
    entry.terms.reserve(n);
    if (n > 0) {
      auto block = std::make_unique<PostingBlock>(n);
      size_t next = 0;
      for (const auto& [term, tf] : state.frequencies) {
        TermFrequencyRow& row = block->rows[next++];
        InitTermFrequencyRow(&row, term, state.index, d_.ID,
                             static_cast<uint64_t>(tf.Frequency()), norm);
        // A pooled row still holds the vectors of its last use.
        if (state.includeTermVectors) {
          TermVectorsFromTokenFreq(state, tf, &row);
        } else {
          row.vectors.clear();
        }
        entry.terms.push_back(term);
        rv_->Rows.push_back(&row);
      }
      rv_->storage.push_back(std::move(block));
    }
    terms_entries->push_back(std::move(entry));
  }

  void TermVectorsFromTokenFreq(const FieldState& state,
                                const analysis::TokenFreq& tf,
                                TermFrequencyRow* row) {
    row->vectors.resize(tf.Locations.size());
    for (size_t i = 0; i < tf.Locations.size(); ++i) {
      const analysis::TokenLocation& l = *tf.Locations[i];
      TermVector& v = row->vectors[i];
      v.field = l.Field.empty() ? state.index : FieldIndex(l.Field);
      v.arrayPositions.assign(l.ArrayPositions.begin(), l.ArrayPositions.end());
      v.pos = static_cast<uint64_t>(l.Position);
      v.start = static_cast<uint64_t>(l.Start);
      v.end = static_cast<uint64_t>(l.End);
    }
  }

  UpsideDownVosk* index_;
  document::Document& d_;
  AnalysisResult* rv_;
  const bool prepare_;
  std::vector<FieldState> fields_;
  std::vector<BackIndexStoreEntry> store_entries_;
};

}  // namespace

uint8_t encodeFieldType(const document::Field& f) {
  if (dynamic_cast<const document::TextField*>(&f)) return 't';
  if (dynamic_cast<const document::DateTimeField*>(&f)) return 'd';
  if (dynamic_cast<const document::CompositeField*>(&f)) return 'c';
  return 'x';
}

std::unique_ptr<AnalysisResult> UpsideDownVosk::Analyze(document::Document& d) {
  auto rv = std::make_unique<AnalysisResult>();
  Analysis(this, d, rv.get(), true).Run();
  return rv;
}

std::unique_ptr<AnalysisResult> UpsideDownVosk::AnalyzeRows(
    document::Document& d) {
  auto rv = std::make_unique<AnalysisResult>();
  Analysis(this, d, rv.get(), false).Run();
  return rv;
}

}  // namespace trovix::index::upsidedown
