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
#include "engine/index/store/treap/layered_map.h"

namespace trovix::index::store::treap {

// The store's registered name.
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
};

// A new empty store that folds merges with `mo` (which may be null when the
// caller never merges; a merge then fails its batch).
// Fails with "must specify path" when `config` lacks a string "path", and
// with "invalid argument" when that path is not empty.
errors::Result<std::unique_ptr<KVStore>> New(
    std::shared_ptr<const MergeOperator> mo, const KVStoreConfig& config);
// The same with the given tuning rather than the defaults.
errors::Result<std::unique_ptr<KVStore>> NewWithOptions(
    std::shared_ptr<const MergeOperator> mo, const KVStoreConfig& config,
    const Options& options);

// Registers New under kName in the process-wide store registry. Idempotent
// and thread-safe; the engine calls it at start-up.
void RegisterTreapStore();

}  // namespace trovix::index::store::treap
