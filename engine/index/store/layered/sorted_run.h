// An immutable sorted run: the densely packed, read-optimised level of the
// layered map (layered_map.h).
//
// A run holds entries in ascending key order, each a key with either a value
// or a tombstone (the key was deleted, shadowing older runs). Entries are
// packed into blocks of about kBlockBytes: each key is stored as the length
// it shares with the previous key of its block and the bytes that follow,
// with a full key every kRestartInterval entries (a restart point) so that a
// search within a block is a binary search over restart points and a short
// forward scan. A block index of the blocks' last keys leads a search to its
// block, and a filter over the keys (key_filter.h) lets a lookup of an
// absent key skip the run.
//
// Keys of the kinds a run's Format names packed (rows read only when a
// document changes, never by a search) go in larger blocks of their own,
// kept compressed: a packed block is inflated on its first read and kept so
// for the rest of the run's life, so views stay valid as long as the run
// and a run that only serves searches never holds those blocks plain.
//
// Immutable once built, so any number of threads may read one run at once
// (the first reads of a packed block may inflate it on several threads;
// one copy is kept).
// Its owner keeps it alive (runs are shared by the layered map's versions);
// views it hands out live as long as the run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index/store/layered/first_bytes.h"
#include "engine/index/store/layered/key_filter.h"

namespace trovix::index::store::layered {

class SortedRun {
 public:
  // A block is closed once adding the next entry would take it past this
  // many bytes (a single entry larger than that has a block of its own).
  static constexpr size_t kBlockBytes = 4096;
  // The same for a packed block: larger, since it compresses better so and
  // is read whole only when one of its rows is.
  static constexpr size_t kPackedBlockBytes = 16384;
  static constexpr uint32_t kRestartInterval = 16;

  // How a run lays out its entries.
  struct Format {
    // Keys whose first byte is in this set go in packed blocks.
    FirstBytes packed;
  };

  SortedRun(const SortedRun&) = delete;
  SortedRun& operator=(const SortedRun&) = delete;
  ~SortedRun();

  // What a run holds under a key.
  enum class Found { kAbsent, kValue, kTombstone };

  // Looks `key` up; on kValue, `*value` views the stored value.
  Found Lookup(std::string_view key, std::string_view* value) const;

  // False when the run holds no entry under `key`; true when it may.
  // The first bytes are checked first: a run without any key of that kind
  // is skipped without touching its filter.
  bool MayHold(std::string_view key) const {
    return first_bytes_.MayHold(key) && filter_.MayContain(key);
  }

  // Entries, tombstones included, and tombstones alone.
  size_t entries() const { return entries_; }
  size_t tombstones() const { return tombstones_; }
  // Bytes this run allocated (blocks, block index, packed blocks inflated
  // so far).
  size_t bytes() const {
    return bytes_ + inflated_bytes_.load(std::memory_order_relaxed);
  }
  // Blocks kept compressed, and those of them inflated so far.
  size_t packed_blocks() const { return packed_blocks_; }
  size_t inflated_blocks() const {
    return inflated_blocks_.load(std::memory_order_relaxed);
  }
  // Its blocks, and the last key of block `b` (< block_count()).
  size_t block_count() const { return blocks_.size(); }
  std::string_view block_last_key(size_t b) const { return LastKey(b); }

  // Bytes that all runs of the process hold. Thread-safe; for measurements.
  static size_t AllocatedBytes();

  class Builder;
  class Cursor;
  class PrefixCursor;

 private:
  struct Block {
    // Entries, then `restarts` 4-byte restart offsets.
    std::unique_ptr<char[]> data;
    uint32_t size = 0;  // bytes of entries, before the restart offsets
    uint32_t count = 0;
    uint32_t restarts = 0;
    // Bytes of `data` when it holds the block compressed; 0 when plain.
    uint32_t packed = 0;
    bool has_tombstones = false;
  };

  SortedRun() = default;
  // The index of the first block whose last key is >= key, or
  // blocks_.size().
  size_t FindBlock(std::string_view key) const;
  // The entries and restart offsets of block `b`, plain: inflated (once,
  // then kept) when the block is packed.
  const char* BlockData(size_t b) const {
    const Block& block = blocks_[b];
    if (block.packed == 0) return block.data.get();
    if (const char* plain = inflated_[b].load(std::memory_order_acquire)) {
      return plain;
    }
    return Inflate(b);
  }
  const char* Inflate(size_t b) const;
  std::string_view LastKey(size_t block) const {
    const uint32_t begin = block == 0 ? 0 : last_key_ends_[block - 1];
    return std::string_view(last_keys_)
        .substr(begin, last_key_ends_[block] - begin);
  }

  std::vector<Block> blocks_;
  // The last key of block b is last_keys_[end(b-1), end(b)).
  std::string last_keys_;
  std::vector<uint32_t> last_key_ends_;
  KeyFilter filter_;
  FirstBytes first_bytes_;
  size_t entries_ = 0;
  size_t tombstones_ = 0;
  size_t bytes_ = 0;
  size_t packed_blocks_ = 0;
  // For each block, its plain copy once a packed one is inflated; set only
  // for runs that have packed blocks. Owned by the run.
  std::unique_ptr<std::atomic<char*>[]> inflated_;
  mutable std::atomic<size_t> inflated_bytes_{0};
  mutable std::atomic<size_t> inflated_blocks_{0};
};

// Builds a run from entries given in strictly ascending key order.
// One thread at a time.
class SortedRun::Builder {
 public:
  // `expected_entries` sizes the run's key filter; more entries may be
  // added, at the cost of a filter that skips the run less often. With 0,
  // the run has no filter and every lookup searches it.
  explicit Builder(size_t expected_entries = 0, const Format& format = {});
  // A builder dropped before Finish (a failed write-out) frees what it
  // built; the process's byte count never counted it.
  ~Builder();
  Builder(Builder&&) = default;
  Builder& operator=(Builder&&) = default;

  // Appends an entry: `value` present stores it, absent stores a tombstone.
  // Requires: `key` above every key added before.
  void Add(std::string_view key, std::optional<std::string_view> value);

  size_t entries() const { return run_->entries_ + count_; }

  // Appends every entry of `later`, a builder whose keys all lie above the
  // ones added here, as its blocks stand; `later` is spent afterwards.
  // Requires: neither builder has a key filter (expected_entries 0); both
  // have the same format.
  void Append(Builder&& later);

  // The run of every entry added; the builder is spent afterwards.
  std::shared_ptr<const SortedRun> Finish();

 private:
  void FinishBlock();

  std::unique_ptr<SortedRun> run_;
  Format format_;
  std::string block_;    // entries of the open block
  std::string packing_;  // the compressed form of a packed block, built here
  std::vector<uint32_t> restarts_;
  std::string last_key_;
  uint32_t count_ = 0;  // entries in the open block
  bool block_tombstones_ = false;
  bool block_packed_ = false;  // whether the open block is a packed one
};

// An ascending walk over one run, which the caller keeps alive. One thread at
// a time. key() lives until the cursor moves; value() as long as the run.
class SortedRun::Cursor {
 public:
  Cursor() = default;
  explicit Cursor(const SortedRun* run) : run_(run) {}
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  Cursor(Cursor&&) = default;
  Cursor& operator=(Cursor&&) = default;

  // Walks `run` from now on; invalid until positioned. Keeps the key buffer.
  void Reset(const SortedRun* run) {
    run_ = run;
    block_ = nullptr;
  }

  // Positions on the first entry whose key is >= `key`, or invalid.
  void Seek(std::string_view key);
  // Requires: Valid().
  void Next() {
    if (++index_ < block_->count) {
      Decode();
    } else {
      NextBlock();
    }
  }

  bool Valid() const { return block_ != nullptr; }
  // Requires: Valid().
  std::string_view key() const { return key_; }
  std::string_view value() const { return value_; }
  bool tombstone() const { return tombstone_; }

  // Entries after the current one in its block, and the block's last key;
  // whether any entry of the block is a tombstone. Requires: Valid().
  int RemainingInBlock() const {
    return static_cast<int>(block_->count - 1 - index_);
  }
  std::string_view BlockLastKey() const { return run_->LastKey(block_no_); }
  bool BlockHasTombstones() const { return block_->has_tombstones; }

 private:
  // Enters block `b` at its first entry, or turns invalid past the last.
  void EnterBlock(size_t b);
  void NextBlock();
  // Decodes the entry at next_, which follows the current key.
  void Decode();

  friend class PrefixCursor;

  const SortedRun* run_ = nullptr;
  const Block* block_ = nullptr;  // of run_; null when invalid
  size_t block_no_ = 0;
  uint32_t index_ = 0;          // of the current entry in its block
  const char* next_ = nullptr;  // the entry to decode next, in block_
  std::string key_;
  std::string_view value_;  // in block_
  bool tombstone_ = false;
};

// An ascending walk over the entries of one run whose keys begin with a
// prefix, skipping tombstones (for a run that no older level lies under),
// which the caller keeps alive. It keeps only each key's suffix, the bytes
// after the prefix: the length a key shares with the one before tells
// whether it still has the prefix, so the prefix itself is compared only
// where a key is stored whole (a restart point). One thread at a time.
// suffix() lives until the cursor moves; value() as long as the run.
class SortedRun::PrefixCursor {
 public:
  PrefixCursor() = default;
  PrefixCursor(const PrefixCursor&) = delete;
  PrefixCursor& operator=(const PrefixCursor&) = delete;

  // Walks the keys of `run` that begin with `prefix`; invalid until
  // positioned.
  void Reset(const SortedRun* run, std::string_view prefix);

  // Positions on the first entry with the prefix, not a tombstone, whose key
  // is >= prefix + `suffix`, or invalid.
  void Seek(std::string_view suffix);
  // Requires: Valid().
  void Next() {
    do {
      if (++index_ < block_->count) {
        Decode();
      } else {
        EnterBlock(block_no_ + 1);
      }
    } while (block_ != nullptr && tombstone_);
  }

  bool Valid() const { return block_ != nullptr; }
  // Requires: Valid().
  std::string_view suffix() const {
    return std::string_view(suffix_.data(), suffix_size_);
  }
  std::string_view value() const { return value_; }

 private:
  // Enters block `b` at its first entry; invalid past the last block or when
  // that entry lacks the prefix.
  void EnterBlock(size_t b);
  // Decodes the entry at next_, which follows a key with the prefix; turns
  // invalid when the entry lacks it. Inline: it runs once per posting.
  inline void Decode();
  // Makes the suffix `keep` bytes of the current one followed by `n` bytes
  // at `p`.
  [[gnu::always_inline]] void SetSuffix(size_t keep, const char* p, size_t n) {
    if (keep + n > suffix_.size()) suffix_.resize(2 * (keep + n));
    char* out = suffix_.data() + keep;
    std::memcpy(out, p, n);
    suffix_size_ = keep + n;
  }

  const SortedRun* run_ = nullptr;
  const Block* block_ = nullptr;  // of run_; null when invalid
  size_t block_no_ = 0;
  uint32_t index_ = 0;
  const char* next_ = nullptr;
  std::string prefix_;
  std::string suffix_ = std::string(32, '\0');  // room; suffix_size_ in use
  size_t suffix_size_ = 0;
  std::string_view value_;
  bool tombstone_ = false;
  Cursor seek_;         // finds where Seek lands; its key is kept whole
  std::string target_;  // the prefix, then a sought suffix
};

// Inline so that a walk's step is one call: see PrefixCursor::Decode.
namespace sorted_run_internal {
// Reads a varint the builder wrote; blocks are trusted, so no bound check.
inline const char* GetVarint(const char* p, uint32_t* v) {
  uint32_t b = static_cast<unsigned char>(*p++);
  if (b < 0x80) {
    *v = b;
    return p;
  }
  uint32_t r = b & 0x7F;
  for (int shift = 7;; shift += 7) {
    b = static_cast<unsigned char>(*p++);
    r |= (b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  *v = r;
  return p;
}
}  // namespace sorted_run_internal

inline void SortedRun::PrefixCursor::Decode() {
  using sorted_run_internal::GetVarint;
  uint32_t shared, unshared, code;
  const char* p = GetVarint(next_, &shared);
  p = GetVarint(p, &unshared);
  p = GetVarint(p, &code);
  const uint32_t plen = static_cast<uint32_t>(prefix_.size());
  if (shared >= plen) {
    SetSuffix(shared - plen, p, unshared);
  } else {
    // The key shares its first `shared` bytes with a key that has the
    // prefix; it has the prefix too when its own bytes carry on with it.
    const uint32_t rest = plen - shared;
    if (unshared < rest || std::memcmp(p, prefix_.data() + shared, rest) != 0) {
      block_ = nullptr;
      return;
    }
    SetSuffix(0, p + rest, unshared - rest);
  }
  p += unshared;
  tombstone_ = code == 0;
  const uint32_t value_size = code == 0 ? 0 : code - 1;
  value_ = std::string_view(p, value_size);
  next_ = p + value_size;
}

}  // namespace trovix::index::store::layered
