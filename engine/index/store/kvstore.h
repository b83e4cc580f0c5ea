// The ordered key-value store contract.
//
// The inverted index keeps all of its state as rows of an ordered key-value
// store. A store hands out snapshot readers (`KVReader`) and writers
// (`KVWriter`); a writer applies batches (`KVBatch`) of sets, deletes and
// merges atomically; a reader reads one consistent version through `Get`,
// `MultiGet` and ordered iterators (`KVIterator`). Merges fold operands onto
// the stored value through the store's `MergeOperator`.
//
// Keys and values are byte strings, passed as std::string_view (raw bytes, not
// text). Keys are ordered bytewise: unsigned bytes compared left to right, a
// proper prefix sorting before the longer key. A looked-up value is either
// absent (std::nullopt) or present, and a present value may be empty.
//
// Errors are values (errors::Status); no operation throws.
//
// emulated_batch.h gives the batch that records operations in memory for a
// store without batches of its own; multiget.h gives `MultiGet` on top of
// `Get`. The in-memory store lives in layered/.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/errors/result.h"
#include "engine/errors/status.h"

namespace trovix::index::store {

// A looked-up value: absent, or present (possibly empty) bytes.
using Value = std::optional<std::string>;

// Combines merge operands with a stored value.
//
// Thread-safe: a store may call one operator from several threads at once, so
// implementations keep no mutable state.
class MergeOperator {
 public:
  virtual ~MergeOperator() = default;

  // Folds `operands`, in the order given, onto `existing` (absent when the key
  // has no value) and writes the new value to `*out` (which the caller hands
  // in empty). Returns false when the operands cannot be folded; the store then
  // fails the whole batch.
  virtual bool FullMerge(std::string_view key,
                         std::optional<std::string_view> existing,
                         std::span<const std::string> operands,
                         std::string* out) const = 0;

  // Combines two operands of `key`, `left` recorded before `right`, into one
  // operand written to `*out` (handed in empty). Returns false when they
  // cannot be combined; both are then kept.
  virtual bool PartialMerge(std::string_view key, std::string_view left,
                            std::string_view right, std::string* out) const = 0;

  virtual std::string Name() const = 0;
};

// The key, value and valid flag of an iterator's position. The views live
// until the iterator is moved, re-positioned or closed.
struct KVEntry {
  std::string_view key;
  std::string_view value;
  bool valid = false;
};

// An ordered walk over a snapshot. A new iterator stands on the first key it
// yields, or is invalid when there is none.
//
// One thread at a time. Closed by whoever opened it; a closed iterator is
// invalid and is not used again.
class KVIterator {
 public:
  virtual ~KVIterator() = default;

  // Releases the iterator. Never fails for the in-memory store.
  virtual errors::Status Close() = 0;

  // The current key and value, and whether the iterator stands on a key
  // (empty views when it does not).
  virtual KVEntry Current() const = 0;
  virtual std::string_view Key() const = 0;
  virtual std::string_view Value() const = 0;
  virtual bool Valid() const = 0;

  // Moves to the next key in order; past the last key the iterator is invalid
  // and stays invalid.
  virtual void Next() = 0;

  // Moves to the first yielded key that is >= `key`: a key below the
  // iterator's range lands on the range's first key, one above it makes the
  // iterator invalid. `key` is not retained.
  virtual void Seek(std::string_view key) = 0;
};

// A walk over the keys that begin with one prefix, in ascending order,
// yielding for each its suffix (the bytes after the prefix) and its value: a
// reader that knows the prefix (a term's postings, say) reads only what
// differs from key to key. It sees what an iterator of the same snapshot
// would. A store may walk its read-optimised form here without assembling
// whole keys; KVReader::PrefixCursor gives one over PrefixIterator for any
// store.
//
// One thread at a time; the views live until the cursor is moved,
// re-positioned or closed. Closed by whoever opened it; a closed cursor is
// invalid and is not used again.
class KVPrefixCursor {
 public:
  virtual ~KVPrefixCursor() = default;

  virtual errors::Status Close() = 0;

  // Moves to the next key; past the last one the cursor is invalid and stays
  // invalid. Requires: Valid().
  virtual void Next() = 0;

  // Moves to the first key >= prefix + `suffix`, or invalid when there is
  // none with the prefix. `suffix` is not retained.
  virtual void Seek(std::string_view suffix) = 0;

  // Whether the cursor stands on a key, and that key's suffix and value
  // (empty views when it does not).
  bool Valid() const { return valid_; }
  std::string_view Suffix() const { return suffix_; }
  std::string_view Value() const { return value_; }

 protected:
  // Set by every move; kept here so that reading them costs no call.
  std::string_view suffix_;
  std::string_view value_;
  bool valid_ = false;
};

// A consistent snapshot of the store: batches executed after it was opened
// are not visible, and a batch is visible entirely or not at all.
//
// Thread-safe: any number of threads may read one snapshot at once. Closed by
// whoever opened it; the iterators it made must be closed first or may outlive
// it (they pin their own version).
class KVReader {
 public:
  virtual ~KVReader() = default;

  virtual errors::Status Close() = 0;

  // The value stored under `key` as a copy the caller owns, or absent (with no
  // error) when there is no such key.
  virtual errors::Result<store::Value> Get(std::string_view key) const = 0;

  // One value per key, in the order of `keys`; the first failing `Get` fails
  // the whole call without a partial result.
  virtual errors::Result<std::vector<store::Value>> MultiGet(
      std::span<const std::string_view> keys) const = 0;

  // Yields, in ascending order, exactly the keys that begin with `prefix`.
  virtual std::unique_ptr<KVIterator> PrefixIterator(
      std::string_view prefix) const = 0;

  // Yields the keys k with start <= k < end; an absent `start` means from the
  // smallest key, an absent `end` means no upper bound.
  virtual std::unique_ptr<KVIterator> RangeIterator(
      std::optional<std::string_view> start,
      std::optional<std::string_view> end) const = 0;

  // A cursor over the keys that begin with `prefix`, standing on the first
  // of them (invalid when there is none). This default walks PrefixIterator;
  // a store overrides it where it can do better.
  virtual std::unique_ptr<KVPrefixCursor> PrefixCursor(
      std::string_view prefix) const;
};

// Sizing hints for a new batch. `TotalBytes` is the size of the buffer that
// `NewBatchEx` returns; the counts are hints a store may ignore.
struct KVBatchOptions {
  int64_t TotalBytes = 0;
  int64_t NumSets = 0;
  int64_t NumDeletes = 0;
  int64_t NumMerges = 0;
};

// Records sets, deletes and merges; nothing reaches the store before
// `KVWriter::ExecuteBatch`. Every recording call copies its arguments, so the
// caller may reuse its buffers as soon as the call returns.
//
// One thread at a time. Closed by whoever made it.
class KVBatch {
 public:
  virtual ~KVBatch() = default;

  virtual void Set(std::string_view key, std::string_view value) = 0;
  virtual void Delete(std::string_view key) = 0;
  // Records an operand that execution folds, with the key's other operands,
  // onto the key's existing value through the store's MergeOperator.
  virtual void Merge(std::string_view key, std::string_view operand) = 0;
  // Forgets the recorded sets and deletes (see the implementation for merges).
  virtual void Reset() = 0;
  virtual errors::Status Close() = 0;
};

// The buffer and batch returned by `KVWriter::NewBatchEx`. The buffer is
// zero-filled, `TotalBytes` long, and owned by the caller; the batch copies
// what it records, so the buffer may be dropped once the batch is executed
// or even right after the recording calls.
struct KVBatchEx {
  std::vector<char> buffer;
  std::unique_ptr<KVBatch> batch;
};

// Applies batches to its store. One thread at a time; several writers of one
// store may run at once and their batches are applied one after the other.
// Closed by whoever opened it and not used afterwards.
class KVWriter {
 public:
  virtual ~KVWriter() = default;

  virtual errors::Status Close() = 0;

  virtual std::unique_ptr<KVBatch> NewBatch() = 0;

  // A batch and a zero-filled buffer of `options.TotalBytes` bytes in which
  // the caller may lay out the keys and values it then records.
  virtual errors::Result<KVBatchEx> NewBatchEx(
      const KVBatchOptions& options) = 0;

  // Applies the whole batch so that its changes become visible together:
  // merges first (each key's operands folded onto its existing value), then
  // the sets and deletes in recorded order. On failure nothing is applied.
  virtual errors::Status ExecuteBatch(KVBatch* batch) = 0;
};

// An ordered key-value store. Thread-safe. Closed by its owner; readers and
// writers it handed out keep working on what they hold.
class KVStore {
 public:
  virtual ~KVStore() = default;

  virtual errors::Status Close() = 0;
  virtual errors::Result<std::unique_ptr<KVReader>> Reader() = 0;
  virtual errors::Result<std::unique_ptr<KVWriter>> Writer() = 0;
};

// A second contract a store may offer besides KVStore: its statistics.
// A caller asks for it with dynamic_cast. Thread-safe.
class KVStoreStats {
 public:
  virtual ~KVStoreStats() = default;

  // The statistics as the JSON object of StatsMap.
  virtual nlohmann::json Stats() const = 0;
  virtual std::map<std::string, nlohmann::json> StatsMap() const = 0;
};

// A second contract a store may offer besides KVStore: maintenance that
// changes no content. A caller asks for it with dynamic_cast. Thread-safe.
class KVStoreMaintenance {
 public:
  virtual ~KVStoreMaintenance() = default;

  // Rewrites the current version into the store's most compact form, the
  // fastest to read, and publishes it atomically: readers opened before keep
  // reading their own version, readers opened after see the same content.
  // Batches wait while it runs. Fails only when memory runs out, leaving the
  // store as it was.
  virtual errors::Status Compact() = 0;
};

// What a bulk load writes into: entries in strictly ascending key order.
class KVSortedSink {
 public:
  virtual ~KVSortedSink() = default;
  // Requires: `key` above every key added before. May throw std::bad_alloc.
  virtual void Add(std::string_view key, std::string_view value) = 0;
};

// A third contract a store may offer: its whole content replaced at once by
// entries given in key order, written straight into the store's read-optimised
// form rather than through batches. A caller asks for it with dynamic_cast.
// Thread-safe.
class KVStoreBulkLoad {
 public:
  virtual ~KVStoreBulkLoad() = default;

  // Replaces everything the store holds with the entries `fill` adds, part
  // by part, and publishes the result atomically; readers opened before keep
  // their version. fill(p, sink) adds the entries of part p (0 to parts - 1)
  // to the sink it is given; every key of part p lies below every key of
  // part p + 1. Parts may be filled at once, on the threads of the store's
  // executor, so `fill` must be safe to call for distinct parts at once.
  // `expected_entries` sizes the store's lookup structures when there is
  // one part (with several there are none). Batches wait while it runs. All
  // or nothing: when `fill` throws std::bad_alloc or memory runs out, it
  // fails and the store is unchanged.
  virtual errors::Status ReplaceSorted(
      size_t expected_entries, size_t parts,
      const std::function<void(size_t part, KVSortedSink&)>& fill) = 0;
};

// A store's configuration: a JSON object, string keys to values of any kind.
using KVStoreConfig = nlohmann::json;

}  // namespace trovix::index::store
