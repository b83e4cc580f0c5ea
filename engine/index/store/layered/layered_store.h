// The in-memory store: every key and value kept in a persistent ordered map
// in the process's memory.
//
// A version of the map never changes once published, so opening a reader is
// one locked read of the current version and copies nothing; a batch builds
// the next version (changing in place only the nodes no snapshot shares) and
// publishes it under the store's mutex, so a reader sees all or nothing of
// it. Iterators are cursors over the version their reader pinned: opening,
// moving and closing one starts no thread and takes no lock.
//
// Registered in the store registry under kName. It cannot live on disk: its
// configuration must hold "path" with an empty string.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "engine/errors/result.h"
#include "engine/index/store/kvstore.h"
#include "engine/index/store/layered/layered_map.h"

namespace trovix::index::store::layered {

// The store's registered name: "treap", kept from the store's first form (a
// persistent treap) because index metadata, configurations and callers name
// it; the store itself is the layered map over sorted runs.
inline constexpr std::string_view kName = "treap";

// The store's tuning, which tests make small.
struct Options {
  // When the map writes its levels out and merges its runs.
  LayeredMap::Limits limits;
  // Runs the store's background and parallel work (half of a large batch,
  // writing levels out, compaction); null: the process's executor.
  sync::Executor* executor = nullptr;
  // A batch is applied as two halves at once (its sets on a worker, its
  // merges on the writer) when it has at least this many of each.
  size_t split_minimum = 2048;
  // How runs are laid out: which kinds of keys are kept compressed.
  SortedRun::Format run_format;
};

// The tuning a store's configuration gives: the defaults, but for each of
// "recent_entries", "recent_bytes", "merged_entries", "fan_in",
// "compaction_part_entries", "background_flush_entries" (the limits) and
// "split_minimum" that it holds, and "packed_first_bytes": a string of the
// first bytes of keys that are read seldom, whose runs keep them compressed
// (SortedRun::Format). Fails with "invalid <name>" when one is not a whole
// number in range (fan_in at least 2, recent_entries,
// compaction_part_entries and split_minimum at least 1) or
// packed_first_bytes is not a string. Other keys are left to the caller.
errors::Result<Options> OptionsFromConfig(const KVStoreConfig& config);

// A new empty store that folds merges with `mo` (which may be null when the
// caller never merges; a merge then fails its batch), tuned by `config`
// (OptionsFromConfig). Fails with "must specify path" when `config` lacks a
// string "path", with "invalid argument" when that path is not empty, and
// as OptionsFromConfig.
errors::Result<std::unique_ptr<KVStore>> New(
    std::shared_ptr<const MergeOperator> mo, const KVStoreConfig& config);
// The same with the given tuning; `config`'s tuning keys are not read.
errors::Result<std::unique_ptr<KVStore>> NewWithOptions(
    std::shared_ptr<const MergeOperator> mo, const KVStoreConfig& config,
    const Options& options);

// Registers New under kName in the process-wide store registry. Idempotent
// and thread-safe; the engine calls it at start-up.
void RegisterLayeredStore();

}  // namespace trovix::index::store::layered
