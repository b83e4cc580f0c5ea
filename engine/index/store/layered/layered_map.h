// A write-optimised persistent ordered map: a small mutable level over
// immutable sorted runs (sorted_run.h).
//
// Writes land in one of two mutable PersistentMaps, both newer than every
// run: `recent`, the sets and deletes (a delete is kept as a tombstone when a
// run may hold the key), and `merged`, the keys last written by a fold
// (UpsertFolded), so that folding onto a key that is merged again and again
// finds its value there without a search through the runs. A key lives in at
// most one of the two. When `recent` reaches its bound it is written out, in
// key order, as a new run and emptied; runs are merged size-tiered (the
// newest few runs are merged together once they are of about one size; see
// Limits::fan_in), and tombstones are dropped when the merge's output is the
// oldest run. A large level is written out as a job of the map's executor
// (on a worker, in the background, when it has one): until its
// runs are ready it stays readable as a frozen level, older than the mutable
// ones and newer than every run, and the writing thread goes on into an empty
// recent level; the next change after the job ends puts its runs in place
// (a flush that finds the previous job still running waits for it). Compact
// merges everything into one run.
//
// A LayeredMap value is one version: copying it is O(1) (two PersistentMap
// copies and one shared run list) and the copy is independent. Threads:
// distinct objects may be read and changed from different threads at once,
// whatever they share; one object is read by any number of threads at once
// or changed by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index/store/layered/first_bytes.h"
#include "engine/index/store/layered/persistent_map.h"
#include "engine/index/store/layered/sorted_run.h"
#include "engine/sync/executor.h"

namespace trovix::index::store::layered {

class LayeredMap {
 public:
  // When the mutable levels are written out and how runs are merged.
  struct Limits {
    // `recent` is written out once it took this many sets and deletes, or
    // this many key and value bytes, since it was last emptied.
    size_t recent_entries = 64 * 1024;
    size_t recent_bytes = 16 << 20;
    // Both mutable levels are written out once `merged` holds this many keys.
    size_t merged_entries = 1 << 20;
    // Runs fall in tiers by size: tier 0 below 3/4 of recent_entries *
    // fan_in entries, each next tier fan_in times larger. Once the newest
    // fan_in runs are all in one tier they are merged into one (which lands in
    // the next tier, and may complete it in turn), so an entry is rewritten
    // about log_fan_in(entries / recent_entries) times and a version holds
    // at most (fan_in - 1) runs per tier. At least 2.
    size_t fan_in = 8;
    // Compact writes a version of more entries than this in key-range parts,
    // each of about this many entries, up to 8 of them at once (no more than
    // the map's executor runs at once).
    size_t compaction_part_entries = 1 << 18;
    // Levels written out with at least this many entries are written (and
    // their tier merged) as a job of the map's executor, in the background
    // when it has a worker; smaller ones, where the hand-over costs more
    // than it saves, on the writing thread.
    size_t background_flush_entries = 4096;
  };
  // An empty map with the default limits, whose background and parallel
  // work runs on the process's executor.
  LayeredMap() = default;
  // An empty map with `limits`, whose background and parallel work runs on
  // `executor` (null: the process's), and whose runs are laid out in
  // `format`. Copies keep all three. Requires: `executor` outlives every
  // copy.
  explicit LayeredMap(const Limits& limits, sync::Executor* executor = nullptr,
                      const SortedRun::Format& format = {});

  const Limits& limits() const { return limits_; }
  const SortedRun::Format& run_format() const { return format_; }

  // The value stored under `key`, or nullopt. The view lives as long as
  // this version (this object or a copy of it) is alive and unchanged.
  std::optional<std::string_view> Lookup(std::string_view key) const;

  // Stores `value` under `key`, replacing an existing value.
  // Requires: `key` and `value` do not point into this map.
  void Upsert(std::string_view key, std::string_view value);

  // As PersistentMap::UpsertFolded: `fold(context, existing, out)` is called
  // once with the stored value (nullopt when absent; the view lives during
  // the call only); when it answers true the value it wrote to `*out` is
  // stored, when false nothing changes and the call answers false.
  // Requires: `key` and `out` do not point into this map.
  using Fold = PersistentMap::Fold;
  bool UpsertFolded(std::string_view key, Fold fold, void* context,
                    std::string* out);

  // Removes `key`.
  void Erase(std::string_view key);

  // Merges the mutable levels and every run into one run (none when the map
  // is empty), dropping tombstones. The content does not change; copies made
  // before keep their own version. On an allocation failure it throws
  // std::bad_alloc and the map is unchanged.
  void Compact();

  // Replaces this version's whole content with `run` (none when null): no
  // mutable level, no other run. Waits for a level being written out first.
  void ReplaceWithRun(std::shared_ptr<const SortedRun> run);

  // Bytes of nodes, out-of-line items and runs that all maps of the process
  // hold. Thread-safe; for measurements.
  static size_t AllocatedBytes();
  // Gives the memory that freed nodes of the mutable levels kept back to the
  // system when no map of the process holds a node; see PersistentMap.
  static bool ReleaseUnusedMemory() {
    return PersistentMap::ReleaseUnusedMemory();
  }

  // The first bytes a set of keys begins with; the map keeps one per level,
  // so that a write need not search a level for a key it cannot hold: the
  // index sets and merges disjoint kinds of rows, told by their first byte.
  using FirstBytes = layered::FirstBytes;

  // One batch applied as two halves at once: its folds onto the merged
  // level on one thread while its sets go into the recent level on another.
  // The halves touch different levels when no fold key begins with a byte
  // that the recent level or a set key may begin with, and no set key with
  // one that the merged level may begin with. BeginSplit answers, when that
  // holds, the state to undo to (after putting a finished background flush
  // in place), else nullopt. Until EndSplit or AbortSplit, only SplitFold
  // (from one thread) and SplitSet (from one other) may be called: nothing
  // may read, copy or otherwise change the map. Neither flushes; EndSplit
  // flushes the levels that reached their bounds.
  class SplitState {
   private:
    friend class LayeredMap;
    FirstBytes recent_first, merged_first;
    size_t recent_ops = 0, recent_bytes = 0, merged_count = 0;
    bool recent_tombstones = false;
  };
  // What a split change replaced under `key` (in the level's own encoding),
  // to undo it; `key` views the caller's key.
  struct SplitUndo {
    std::string_view key;
    bool had = false;
    std::string old;
    void Keep(std::optional<std::string_view> existing) {
      had = existing.has_value();
      if (existing) old.assign(*existing);
    }
  };
  std::optional<SplitState> BeginSplit(const FirstBytes& fold_keys,
                                       const FirstBytes& set_keys);
  // As UpsertFolded, recording in `*undo` what it replaced.
  bool SplitFold(std::string_view key, Fold fold, void* context,
                 std::string* out, SplitUndo* undo);
  // As Upsert, recording in `*undo` what it replaced.
  void SplitSet(std::string_view key, std::string_view value, SplitUndo* undo);
  void EndSplit();
  // Undoes the split batch begun at `state`: the folds and the sets whose
  // records are given, each list in the order the changes were made.
  void AbortSplit(const SplitState& state, std::span<const SplitUndo> folds,
                  std::span<const SplitUndo> sets);

  // How the version is laid out, for tests and measurements. A level being
  // written out in the background counts as neither.
  size_t run_count() const { return runs_ ? runs_->size() : 0; }
  bool mutable_empty() const { return recent_.empty() && merged_.empty(); }

  // Waits for a level being written out in the background and puts its runs
  // in place; afterwards no level is frozen. Content does not change. On an
  // allocation failure it throws std::bad_alloc and the map is unchanged.
  void FinishFlush();
  bool flushing() const { return job_ != nullptr; }

  // The version's only run when it alone can answer for the keys that
  // begin with `prefix`: no other run, no level being written out, and no
  // key with the prefix (nor a tombstone of one) in the mutable levels.
  // Null otherwise. The run's tombstones, if any, shadow nothing.
  std::shared_ptr<const SortedRun> SoleRunUnder(std::string_view prefix) const;

  // An ascending walk over one version (defined below).
  class Cursor;

 private:
  using RunList = std::vector<std::shared_ptr<const SortedRun>>;
  struct FlushJob;

  // The answer of the levels below the mutable ones (the frozen level, then
  // the runs, newest first) for `key`, nullopt when absent or deleted.
  std::optional<std::string_view> LookupOlder(std::string_view key) const;
  std::optional<std::string_view> LookupRuns(std::string_view key) const;
  // FinishFlush when a job has ended; cheap otherwise.
  void InstallFinishedFlush();
  // The merged level's part of UpsertFolded (and of SplitFold, which gives
  // `undo`): folds onto what the merged or an older level holds and stores
  // the result in the merged level.
  struct FoldOverOlder;
  bool FoldIntoMerged(std::string_view key, Fold fold, void* context,
                      std::string* out, SplitUndo* undo);
  // Writes the mutable levels out when a bound is reached.
  void MaybeFlush();
  // Writes `recent` (and `merged` too when `with_merged`) out as a new run,
  // then merges runs size-tiered: in the background for a large level.
  void Flush(bool with_merged);
  sync::Executor& executor() const;
  // Empties the recent level (and the merged one when `with_merged`).
  void ClearMutable(bool with_merged);
  // The whole version as one run without tombstones (null when empty),
  // written in key-range parts on several threads. Throws std::bad_alloc.
  std::shared_ptr<const SortedRun> CompactInParts() const;
  // The keys at which CompactInParts splits the key space; none for a
  // version too small to be worth splitting.
  std::vector<std::string> PartBoundaries() const;

  // Values in recent_ carry a one-byte tag: kValueTag then the value, or
  // kTombstoneTag alone.
  // Both mutable levels are written out into runs long before their leaves'
  // density matters, so their leaves split in halves: the cheaper change.
  static constexpr PersistentMap::LeafSplit kRecentSplit =
      PersistentMap::LeafSplit::kHalve;
  static constexpr PersistentMap::LeafSplit kMergedSplit =
      PersistentMap::LeafSplit::kHalve;
  Limits limits_;
  sync::Executor* executor_ = nullptr;  // null: the process's
  SortedRun::Format format_;
  PersistentMap recent_{kRecentSplit};
  PersistentMap merged_{kMergedSplit};   // plain values
  std::shared_ptr<const RunList> runs_;  // newest first; null when none
  // The level being written out in the background (both empty otherwise):
  // the recent level's tagged values and the merged level's plain ones, as
  // they stood when it was frozen; no key is in both. job_ writes them out;
  // copies of a version share it, and whichever installs it first waits.
  PersistentMap frozen_recent_{kRecentSplit};
  PersistentMap frozen_merged_{kMergedSplit};
  std::shared_ptr<FlushJob> job_;
  FirstBytes recent_first_;
  FirstBytes merged_first_;
  FirstBytes frozen_first_;  // of both frozen maps
  // Whether recent_ may hold a tombstone (it holds none while no older
  // level exists, which lets a cursor read it alone).
  bool recent_tombstones_ = false;
  size_t recent_ops_ = 0;    // sets and deletes since recent_ was emptied
  size_t recent_bytes_ = 0;  // their key and value bytes
  size_t merged_count_ = 0;  // keys in merged_

  friend class Cursor;
};

namespace layered_internal {

// One source of a walk over a version: a mutable level or a run. Movable;
// one thread at a time.
struct Source {
  enum Kind : uint8_t { kRecent, kMerged, kRun };
  Kind kind = kRun;
  std::unique_ptr<PersistentMap::Cursor> map;  // kRecent, kMerged
  SortedRun::Cursor run;                       // kRun

  bool Valid() const { return kind == kRun ? run.Valid() : map->Valid(); }
  std::string_view key() const { return kind == kRun ? run.key() : map->key(); }
  bool tombstone() const;
  // Requires: !tombstone().
  std::string_view value() const;
  void Next() {
    if (kind == kRun) {
      run.Next();
    } else {
      map->Next();
    }
  }
  void Seek(std::string_view k) {
    if (kind == kRun) {
      run.Seek(k);
    } else {
      map->Seek(k);
    }
  }
};

// An ascending walk over several sources, newest first: each key once, from
// the newest source holding it, tombstones included. One thread at a time.
class MergeWalk {
 public:
  std::vector<Source> sources;  // newest first

  void Seek(std::string_view key) {
    for (Source& s : sources) s.Seek(key);
    Pick();
  }
  // Requires: Valid().
  void Next();
  bool Valid() const { return valid_; }
  // Requires: Valid().
  const Source& top() const { return sources[current_]; }

 private:
  // Finds the smallest key among the sources, the newest source on ties.
  void Pick();

  size_t current_ = 0;
  bool valid_ = false;
};

}  // namespace layered_internal

// An ascending walk over one version, which it keeps alive; newest wins among
// equal keys and deleted keys are skipped. Used by one thread at a time.
// Views it returns live until it moves (keys) or as long as the version
// (values).
class LayeredMap::Cursor {
 public:
  // An invalid cursor over `version`; call Seek to position it.
  explicit Cursor(LayeredMap version);
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // Positions the cursor on the first item whose key is >= `key`, or
  // makes it invalid when there is none.
  void Seek(std::string_view key);

  // Requires: Valid().
  void Next() {
    switch (mode_) {
      case Mode::kOneRun:
        walk_.sources[0].run.Next();
        valid_ = walk_.sources[0].run.Valid();
        return;
      case Mode::kOneMap:
        walk_.sources[0].map->Next();
        valid_ = walk_.sources[0].map->Valid();
        return;
      default:
        walk_.Next();
        SkipTombstones();
    }
  }

  bool Valid() const { return valid_; }
  // Requires: Valid().
  std::string_view key() const {
    switch (mode_) {
      case Mode::kOneRun:
        return walk_.sources[0].run.key();
      case Mode::kOneMap:
        return walk_.sources[0].map->key();
      default:
        return walk_.top().key();
    }
  }
  std::string_view value() const {
    switch (mode_) {
      case Mode::kOneRun:
        return walk_.sources[0].run.value();
      case Mode::kOneMap:
        return strip_tag_ ? walk_.sources[0].map->value().substr(1)
                          : walk_.sources[0].map->value();
      default:
        return walk_.top().value();
    }
  }

  // How many items follow the current one that all have keys <= LeafLastKey,
  // with no other item among them: the rest of the current block or leaf
  // when the version has a single source, else 0 and the current key.
  // Requires: Valid().
  int RemainingInLeaf() const;
  std::string_view LeafLastKey() const;

  // Drops the version; the cursor is invalid afterwards.
  void Release();

 private:
  enum class Mode : uint8_t { kEmpty, kOneRun, kOneMap, kMerging };

  void SkipTombstones() {
    while (walk_.Valid() && walk_.top().tombstone()) walk_.Next();
    valid_ = walk_.Valid();
  }

  LayeredMap version_;
  layered_internal::MergeWalk walk_;
  Mode mode_ = Mode::kEmpty;
  bool valid_ = false;
  bool strip_tag_ = false;  // kOneMap over recent_
};

}  // namespace trovix::index::store::layered
