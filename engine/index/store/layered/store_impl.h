// The in-memory store's machinery over any persistent ordered map, so that
// the store and the benchmark's baseline map share one implementation of
// readers, iterators, writers and batch execution.
//
// Map requirements: a value type whose copy is an O(1) independent version
// (changing one copy never changes another), safe to copy and read from
// several threads while another copy is changed; `Lookup(key)` giving an
// optional view that lives as long as the version; `Upsert(key, value)`;
// `Erase(key)`; and a nested `Cursor` built from a version, with `Seek(key)`
// (first item >= key), `Next`, `Valid`, `key`, `value`, `Release`, and
// `RemainingInLeaf` / `LeafLastKey` (how many items follow the current one
// before `LeafLastKey`, all of them with keys <= it; 0 and the current key
// when the map has no such runs). A map may also offer `Compact()`, which
// rewrites its version into its most compact form without changing content
// (throwing std::bad_alloc, and changing nothing, when memory runs out).
//
// Internal: callers use layered_store.h.
#pragma once

#include <algorithm>
#include <concepts>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/errors/result.h"
#include "engine/index/store/emulated_batch.h"
#include "engine/index/store/kvstore.h"
#include "engine/index/store/layered/sorted_run.h"
#include "engine/index/store/multiget.h"
#include "engine/sync/executor.h"
#include "engine/sync/mutex.h"

namespace trovix::index::store::layered_impl {

// What a store, its writers and its readers' origin share. Writers hold it
// by shared_ptr, so a writer stays usable even if the store object goes
// first.
// How a store runs its batches.
struct StoreOptions {
  // Applies one half of a large batch while the writer applies the other,
  // for maps that can split a batch (SplittableMap); null: the process's
  // executor.
  sync::Executor* executor = nullptr;
  // A batch is split when it has at least this many sets and this many
  // merges: enough to pay for handing one half to a worker, which parks
  // while there is nothing to do and takes some tens of microseconds to
  // wake.
  size_t split_minimum = 2048;
};

template <class Map>
struct State {
  State(std::shared_ptr<const MergeOperator> merge_operator,
        const StoreOptions& options, Map initial)
      : mo(std::move(merge_operator)),
        executor(options.executor != nullptr ? options.executor
                                             : &sync::Executor::Shared()),
        split_minimum(options.split_minimum),
        current(std::move(initial)) {}

  // Set at construction.
  const std::shared_ptr<const MergeOperator> mo;
  sync::Executor* const executor;
  const size_t split_minimum;

  // Held for the whole of a batch and for the instant a reader copies the
  // current version.
  sync::Mutex mu;
  Map current GUARDED_BY(mu);
};

// A map that can apply a batch's folds and sets as two halves at once
// (LayeredMap::BeginSplit and the calls after it).
template <class Map>
concept SplittableMap = requires(Map& m, typename Map::FirstBytes keys,
                                 typename Map::SplitUndo* undo,
                                 std::string* out) {
  m.BeginSplit(keys, keys);
  m.SplitFold(std::string_view(), typename Map::Fold(), nullptr, out, undo);
  m.SplitSet(std::string_view(), std::string_view(), undo);
  m.EndSplit();
};

// The prefix's successor: the smallest key above every key that begins with
// `prefix` (cut after the last byte that is not 0xFF, that byte plus one).
// Empty when every byte is 0xFF, where no key lies above all such keys.
inline std::string PrefixSuccessor(std::string_view prefix) {
  std::string s(prefix);
  while (!s.empty() && static_cast<unsigned char>(s.back()) == 0xFF) {
    s.pop_back();
  }
  if (!s.empty()) s.back() = static_cast<char>(s.back() + 1);
  return s;
}

// A cursor over the version its reader pinned, standing on the item it
// yields; the range bounds decide when it turns invalid. Once past the range
// it stays invalid until re-positioned, since keys only grow along the walk.
template <class Map>
class Iterator final : public KVIterator {
 public:
  Iterator(const Map& version, std::optional<std::string_view> prefix,
           std::optional<std::string_view> start,
           std::optional<std::string_view> end)
      : cursor_(version) {
    if (prefix) prefix_.emplace(*prefix);
    if (start) start_.emplace(*start);
    if (end) end_.emplace(*end);
  }

  errors::Status Close() override {
    cursor_.Release();
    valid_ = false;
    closed_ = true;
    return errors::Status();
  }

  KVEntry Current() const override {
    if (!valid_) return KVEntry{};
    return KVEntry{cursor_.key(), cursor_.value(), true};
  }
  std::string_view Key() const override {
    return valid_ ? cursor_.key() : std::string_view();
  }
  std::string_view Value() const override {
    return valid_ ? cursor_.value() : std::string_view();
  }
  bool Valid() const override { return valid_; }

  void Next() override {
    if (!valid_) return;
    cursor_.Next();
    if (known_in_range_ > 0) {
      --known_in_range_;
      return;
    }
    Settle();
  }

  void Seek(std::string_view key) override {
    if (closed_) return;
    std::string target;
    if (start_ && key < *start_) key = *start_;
    if (prefix_ && !key.starts_with(*prefix_)) {
      if (key < *prefix_) {
        key = *prefix_;
      } else {
        target = PrefixSuccessor(*prefix_);
        // An all-0xFF prefix has no successor, but no key above it lacks
        // the prefix either; keep the key.
        if (!target.empty()) key = target;
      }
    }
    Restart(key);
  }

  // Positions the walk on the first item >= key.
  void Restart(std::string_view key) {
    cursor_.Seek(key);
    Settle();
  }

 private:
  bool InRange(std::string_view k) const {
    if (prefix_ && !k.starts_with(*prefix_)) return false;
    if (end_ && k >= *end_) return false;
    return true;
  }

  // Decides whether the cursor's item is yielded. Keys only grow along the
  // walk and the range is an interval, so when the last key of the leaf is
  // in range so is every key before it: the next items of the leaf need no
  // check.
  void Settle() {
    known_in_range_ = 0;
    valid_ = cursor_.Valid() && InRange(cursor_.key());
    if (valid_ && cursor_.RemainingInLeaf() > 0 &&
        InRange(cursor_.LeafLastKey())) {
      known_in_range_ = cursor_.RemainingInLeaf();
    }
  }

  typename Map::Cursor cursor_;
  std::optional<std::string> prefix_;
  std::optional<std::string> start_;
  std::optional<std::string> end_;
  bool valid_ = false;
  bool closed_ = false;
  int known_in_range_ = 0;  // items after the current one known to be yielded
};

// A map whose version can hand a key range to one sorted run
// (LayeredMap::SoleRunUnder).
template <class Map>
concept RunBackedMap = requires(const Map& m, std::string_view prefix) {
  {
    m.SoleRunUnder(prefix)
    } -> std::convertible_to<std::shared_ptr<const layered::SortedRun>>;
};

// A prefix cursor straight over the one run that holds a prefix's keys,
// which it keeps alive.
class RunPrefixCursor final : public KVPrefixCursor {
 public:
  RunPrefixCursor(std::shared_ptr<const layered::SortedRun> run,
                  std::string_view prefix)
      : run_(std::move(run)) {
    cursor_.Reset(run_.get(), prefix);
    cursor_.Seek(std::string_view());
    Publish();
  }

  errors::Status Close() override {
    cursor_.Reset(nullptr, std::string_view());
    run_.reset();
    Publish();
    return errors::Status();
  }
  void Next() override {
    cursor_.Next();
    Publish();
  }
  void Seek(std::string_view suffix) override {
    cursor_.Seek(suffix);
    Publish();
  }

 private:
  void Publish() {
    valid_ = cursor_.Valid();
    if (valid_) {
      suffix_ = cursor_.suffix();
      value_ = cursor_.value();
    } else {
      suffix_ = value_ = std::string_view();
    }
  }

  std::shared_ptr<const layered::SortedRun> run_;  // null once closed
  layered::SortedRun::PrefixCursor cursor_;
};

template <class Map>
class Reader final : public KVReader {
 public:
  explicit Reader(Map version) : version_(std::move(version)) {}

  // Drops the reader's pin on its version at once, so that a writer no longer
  // has to copy the nodes it shares with it (a caller may keep the closed
  // object around while it writes); iterators keep their own pins. A closed
  // reader answers Get with an error and makes iterators that yield nothing.
  errors::Status Close() override {
    version_ = Map();
    closed_ = true;
    return errors::Status();
  }

  errors::Result<store::Value> Get(std::string_view key) const override {
    if (closed_) return errors::New("reader is closed");
    std::optional<std::string_view> v = version_.Lookup(key);
    if (!v) return store::Value();
    return store::Value(std::string(*v));
  }

  errors::Result<std::vector<store::Value>> MultiGet(
      std::span<const std::string_view> keys) const override {
    return store::MultiGet(*this, keys);
  }

  std::unique_ptr<KVIterator> PrefixIterator(
      std::string_view prefix) const override {
    auto it = std::make_unique<Iterator<Map>>(version_, prefix, std::nullopt,
                                              std::nullopt);
    it->Restart(prefix);
    return it;
  }

  std::unique_ptr<KVIterator> RangeIterator(
      std::optional<std::string_view> start,
      std::optional<std::string_view> end) const override {
    auto it =
        std::make_unique<Iterator<Map>>(version_, std::nullopt, start, end);
    it->Restart(start.value_or(std::string_view()));
    return it;
  }

  // Straight over the run when one run alone holds the prefix's keys in this
  // version; otherwise the general walk, which merges the levels.
  std::unique_ptr<KVPrefixCursor> PrefixCursor(
      std::string_view prefix) const override {
    if constexpr (RunBackedMap<Map>) {
      if (!closed_) {
        if (std::shared_ptr<const layered::SortedRun> run =
                version_.SoleRunUnder(prefix)) {
          return std::make_unique<RunPrefixCursor>(std::move(run), prefix);
        }
      }
    }
    return KVReader::PrefixCursor(prefix);
  }

 private:
  Map version_;  // empty once closed
  bool closed_ = false;
};

template <class Map>
class Writer final : public KVWriter {
 public:
  explicit Writer(std::shared_ptr<State<Map>> state)
      : state_(std::move(state)), mo_(state_->mo) {}

  errors::Status Close() override {
    state_.reset();
    return errors::Status();
  }

  std::unique_ptr<KVBatch> NewBatch() override { return NewEmulatedBatch(mo_); }

  errors::Result<KVBatchEx> NewBatchEx(const KVBatchOptions& options) override {
    if (options.TotalBytes < 0) {
      return errors::Errorf("invalid batch buffer size {}", options.TotalBytes);
    }
    KVBatchEx out;
    try {
      out.buffer.assign(static_cast<size_t>(options.TotalBytes), 0);
    } catch (const std::bad_alloc&) {
      return errors::Errorf("cannot allocate a batch buffer of {} bytes",
                            options.TotalBytes);
    } catch (const std::length_error&) {
      return errors::Errorf("cannot allocate a batch buffer of {} bytes",
                            options.TotalBytes);
    }
    out.batch = NewEmulatedBatch(mo_);
    return out;
  }

  errors::Status ExecuteBatch(KVBatch* batch) override {
    auto* emulated = dynamic_cast<EmulatedBatch*>(batch);
    if (emulated == nullptr) return errors::New("wrong type of batch");
    if (state_ == nullptr) return errors::New("writer is closed");
    State<Map>& s = *state_;
    sync::MutexLock lock(s.mu);
    const auto& merges = emulated->Merger.Merges;
    if (!merges.empty() && s.mo == nullptr) {
      return errors::New("merge operator returned failure");
    }
    if constexpr (SplittableMap<Map>) {
      std::optional<errors::Status> done =
          ExecuteSplit(s, s.current, *emulated);
      if (done) return *done;
    }
    if constexpr (requires(Map & m, std::string * out) {
                    m.UpsertFolded(std::string_view(), typename Map::Fold(),
                                   nullptr, out);
                  }) {
      // Each merge is folded and stored in one descent. A failing merge
      // leaves the store exactly as it was: the merges stored before it are
      // undone from the old values kept on the way, and no set or delete is
      // applied, so a batch is applied entirely or not at all.
      // Per thread, so that the writer of each update, opened afresh, finds
      // the room of the last one.
      static thread_local std::vector<Undo> undo;
      static thread_local std::string merged_value;
      undo.resize(std::max(undo.size(), merges.size()));
      size_t done = 0;
      for (const auto& [key, operands] : merges) {
        FoldContext f{s.mo.get(), key, operands, &undo[done]};
        undo[done].key = &key;
        if (!s.current.UpsertFolded(key, &FoldMerge, &f, &merged_value)) {
          while (done > 0) {
            const Undo& u = undo[--done];
            if (u.had) {
              s.current.Upsert(*u.key, u.old);
            } else {
              s.current.Erase(*u.key);
            }
          }
          return errors::New("merge operator returned failure");
        }
        ++done;
      }
    } else {
      // Every merge is folded before anything is written, so a failing
      // merge leaves the store exactly as it was.
      merged_.clear();
      merged_.reserve(merges.size());
      for (const auto& [key, operands] : merges) {
        std::string value;
        if (!s.mo->FullMerge(key, s.current.Lookup(key), operands, &value)) {
          merged_.clear();
          return errors::New("merge operator returned failure");
        }
        merged_.emplace_back(&key, std::move(value));
      }
      for (const auto& [key, value] : merged_) s.current.Upsert(*key, value);
      merged_.clear();
    }
    for (const op& o : emulated->Ops) {
      if (o.V) {
        s.current.Upsert(o.K, *o.V);
      } else {
        s.current.Erase(o.K);
      }
    }
    return errors::Status();
  }

 private:
  // Applies `batch` as two halves, its sets as a job of the store's
  // executor while its merges are folded here, when the map can split it,
  // it has no deletes and the executor has workers; nullopt when it was not
  // applied that way (the batch is then untouched). All or nothing, as the
  // whole batch: a failing merge undoes both halves.
  // Requires: s.mu held; `current` is current.
  std::optional<errors::Status> ExecuteSplit(const State<Map>& s, Map& current,
                                             EmulatedBatch& batch) requires
      SplittableMap<Map> {
    const auto& merges = batch.Merger.Merges;
    const std::vector<op>& ops = batch.Ops;
    if (merges.size() < s.split_minimum || ops.size() < s.split_minimum) {
      return std::nullopt;
    }
    if (s.executor->parallelism() < 2) return std::nullopt;
    typename Map::FirstBytes fold_keys, set_keys;
    for (const auto& [key, operands] : merges) fold_keys.Add(key);
    for (const op& o : ops) {
      if (!o.V) return std::nullopt;
      set_keys.Add(o.K);
    }
    std::optional<typename Map::SplitState> state =
        current.BeginSplit(fold_keys, set_keys);
    if (!state) return std::nullopt;

    using SplitUndo = typename Map::SplitUndo;
    static thread_local std::vector<SplitUndo> fold_undo;
    static thread_local std::vector<SplitUndo> set_undo;
    static thread_local std::string merged_value;
    fold_undo.resize(std::max(fold_undo.size(), merges.size()));
    set_undo.resize(std::max(set_undo.size(), ops.size()));
    struct SetHalf final : sync::Job {
      SetHalf(Map* map, const std::vector<op>* ops, SplitUndo* undo)
          : map(map), ops(ops), undo(undo) {}
      Map* map;
      const std::vector<op>* ops;
      SplitUndo* undo;
      size_t done = 0;
      std::exception_ptr failure;
      void Run() noexcept override {
        try {
          for (const op& o : *ops) {
            map->SplitSet(o.K, *o.V, &undo[done]);
            ++done;
          }
        } catch (...) {
          failure = std::current_exception();
        }
      }
    };
    SetHalf sets(&current, &ops, set_undo.data());
    // Without a worker to be had the sets are applied here, after the folds.
    const bool handed_over = s.executor->Submit(&sets);

    size_t folded = 0;
    bool merges_ok = true;
    std::exception_ptr failure;
    try {
      for (const auto& [key, operands] : merges) {
        // The map records what each fold replaced, so FoldMerge need not.
        FoldContext f{s.mo.get(), key, operands, nullptr};
        if (!current.SplitFold(key, &FoldMerge, &f, &merged_value,
                               &fold_undo[folded])) {
          merges_ok = false;
          break;
        }
        ++folded;
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (handed_over) {
      sets.Wait();  // applies them here if no worker has begun
    } else {
      sets.Run();
    }
    if (!failure) failure = sets.failure;
    if (failure || !merges_ok) {
      current.AbortSplit(
          *state, std::span<const SplitUndo>(fold_undo.data(), folded),
          std::span<const SplitUndo>(set_undo.data(), sets.done));
      if (failure) std::rethrow_exception(failure);
      return errors::New("merge operator returned failure");
    }
    current.EndSplit();
    return errors::Status();
  }

  std::shared_ptr<State<Map>> state_;  // cleared by Close
  const std::shared_ptr<const MergeOperator> mo_;
  // What a merge stored in the current batch replaced, to undo it should a
  // later merge fail.
  struct Undo {
    const std::string* key = nullptr;
    bool had = false;  // the key had a value, `old`
    std::string old;
  };
  struct FoldContext {
    const MergeOperator* mo;
    std::string_view key;
    std::span<const std::string> operands;
    Undo* undo;  // null: nothing recorded
  };
  // Folds a key's operands onto the value it holds, keeping that value in
  // `undo`.
  static bool FoldMerge(void* context, std::optional<std::string_view> existing,
                        std::string* out) {
    auto* f = static_cast<FoldContext*>(context);
    out->clear();
    if (!f->mo->FullMerge(f->key, existing, f->operands, out)) return false;
    if (f->undo != nullptr) {
      f->undo->had = existing.has_value();
      if (existing) f->undo->old.assign(*existing);
    }
    return true;
  }

  // Folded merge results of the batch being executed; kept to reuse its room.
  std::vector<std::pair<const std::string*, std::string>> merged_;
};

// A map that can rewrite its version into its most compact form offers it
// through the store's KVStoreMaintenance.
template <class Map>
concept CompactableMap = requires(Map& m) {
  m.Compact();
};

// A map whose whole content can be replaced by one sorted run.
template <class Map>
concept RunLoadableMap =
    requires(Map& m, std::shared_ptr<const layered::SortedRun> run) {
  m.ReplaceWithRun(run);
};

template <class Map>
class Store final : public KVStore,
                    public KVStoreMaintenance,
                    public KVStoreBulkLoad {
 public:
  Store(std::shared_ptr<const MergeOperator> mo, const StoreOptions& options,
        Map initial)
      : state_(std::make_shared<State<Map>>(std::move(mo), options,
                                            std::move(initial))) {}

  errors::Status Close() override { return errors::Status(); }

  // Under the store's mutex for the whole rewrite: the rewrite reads the
  // current version, which a batch would change meanwhile. Maps without a
  // compact form are left as they are.
  errors::Status Compact() override {
    if constexpr (CompactableMap<Map>) {
      {
        sync::MutexLock lock(state_->mu);
        try {
          state_->current.Compact();
        } catch (const std::bad_alloc&) {
          return errors::New("cannot compact the store: out of memory");
        }
      }
      ReleaseFreedMemory();
    }
    return errors::Status();
  }

  // The run is built outside the store's mutex (it is no version yet), its
  // parts at once on the store's executor, and put in place under it. Maps
  // without runs refuse.
  errors::Status ReplaceSorted(
      size_t expected_entries, size_t parts,
      const std::function<void(size_t part, KVSortedSink&)>& fill) override {
    if constexpr (RunLoadableMap<Map>) {
      struct Sink final : KVSortedSink {
        Sink(size_t expected, const layered::SortedRun::Format& format)
            : builder(expected, format) {}
        void Add(std::string_view key, std::string_view value) override {
          builder.Add(key, value);
        }
        layered::SortedRun::Builder builder;
      };
      try {
        layered::SortedRun::Format format;
        {
          sync::MutexLock lock(state_->mu);
          format = state_->current.run_format();
        }
        parts = std::max<size_t>(parts, 1);
        // Parts are appended to one another, which a key filter cannot be.
        const size_t expected = parts == 1 ? expected_entries : 0;
        std::vector<std::unique_ptr<Sink>> sinks(parts);
        state_->executor->ParallelFor(parts, [&](size_t p) {
          sinks[p] = std::make_unique<Sink>(expected, format);
          fill(p, *sinks[p]);
        });
        layered::SortedRun::Builder& all = sinks[0]->builder;
        for (size_t p = 1; p < parts; ++p)
          all.Append(std::move(sinks[p]->builder));
        std::shared_ptr<const layered::SortedRun> run;
        if (all.entries() > 0) run = all.Finish();
        sinks.clear();
        sync::MutexLock lock(state_->mu);
        state_->current.ReplaceWithRun(std::move(run));
      } catch (const std::bad_alloc&) {
        return errors::New("cannot load the store: out of memory");
      }
      ReleaseFreedMemory();
      return errors::Status();
    } else {
      return errors::New("this store cannot be loaded from sorted entries");
    }
  }

  errors::Result<std::unique_ptr<KVReader>> Reader() override {
    Map version;
    {
      sync::MutexLock lock(state_->mu);
      version = state_->current;
    }
    return std::unique_ptr<KVReader>(
        std::make_unique<layered_impl::Reader<Map>>(std::move(version)));
  }

  errors::Result<std::unique_ptr<KVWriter>> Writer() override {
    return std::unique_ptr<KVWriter>(
        std::make_unique<layered_impl::Writer<Map>>(state_));
  }

 private:
  // After a rewrite of the whole content (Compact, ReplaceSorted) the old
  // levels were freed, unless a reader still holds them: as many blocks
  // spread over the allocator's per-thread heaps, which it keeps, and as
  // nodes the map's pool keeps for reuse. Hands their pages back, so that
  // the process settles at the new size rather than at the rewrite's peak.
  static void ReleaseFreedMemory() {
    if constexpr (requires { Map::ReleaseUnusedMemory(); }) {
      Map::ReleaseUnusedMemory();
    }
#ifdef __GLIBC__
    malloc_trim(0);
#endif
  }

  const std::shared_ptr<State<Map>> state_;
};

// A new store over `initial` (an empty map, made with the map's own
// options) that folds merges with `mo`.
template <class Map>
std::unique_ptr<KVStore> NewStoreOver(std::shared_ptr<const MergeOperator> mo,
                                      const StoreOptions& options = {},
                                      Map initial = Map()) {
  return std::make_unique<Store<Map>>(std::move(mo), options,
                                      std::move(initial));
}

}  // namespace trovix::index::store::layered_impl
