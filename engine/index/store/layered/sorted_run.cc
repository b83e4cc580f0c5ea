/*
 * Encodes ascending entries into prefix-compressed blocks and finds them again by key. Add fills
 * an open block, FinishBlock moves it into the run together with its last key, and Finish seals
 * the run and hands it over. A read goes the other way: the first-byte set and filter may rule the
 * key out, FindBlock picks a block, a search over restart points picks a starting entry, and
 * Decode steps forward from there. Packed blocks are inflated through BlockData on first use. One
 * process-wide byte counter is raised by Finish and Inflate and lowered when a run is destroyed.
 */
#include "engine/index/store/layered/sorted_run.h"

#include <lz4.h>

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>

namespace trovix::index::store::layered {

namespace {

// Entry layout: varint shared key bytes, varint unshared key bytes, varint
// value code (0 for a tombstone, else the value's length plus one), the
// unshared key bytes, the value bytes.

std::atomic<size_t> g_run_bytes{0};

// Writes seven bits per byte, lowest first, with the high bit set on all but the last byte: 300
// becomes AC 02, which GetVarint reads back as 0x2C + (2 << 7).
void PutVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// The decoding shared with the inline walk in the header.
using sorted_run_internal::GetVarint;

inline uint32_t RestartOffset(const char* data, uint32_t size, uint32_t r) {
  uint32_t off;
  // Copied out rather than read through a uint32_t pointer: the offsets start right after the
  // entries, at whatever alignment those leave.
  std::memcpy(&off, data + size + 4 * r, 4);
  return off;
}

// The key of the restart entry at `p` (its shared length is 0).
inline std::string_view RestartKey(const char* p) {
  uint32_t shared, unshared, code;
  p = GetVarint(p, &shared);
  p = GetVarint(p, &unshared);
  p = GetVarint(p, &code);
  return std::string_view(p, unshared);
}

}  // namespace

SortedRun::~SortedRun() {
  // bytes() includes the inflated copies, so this takes back both what Finish added and what each
  // Inflate added.
  g_run_bytes.fetch_sub(bytes(), std::memory_order_relaxed);
  if (inflated_) {
    for (size_t b = 0; b < blocks_.size(); ++b) delete[] inflated_[b].load();
  }
}

const char* SortedRun::Inflate(size_t b) const {
  const Block& block = blocks_[b];
  const size_t size = block.size + 4 * size_t{block.restarts};
  std::unique_ptr<char[]> plain(new char[size]);
  const int got = LZ4_decompress_safe(block.data.get(), plain.get(),
                                      static_cast<int>(block.packed),
                                      static_cast<int>(size));
  // The run compressed these bytes itself: any other outcome is memory
  // gone bad, which no reader may be handed.
  if (got != static_cast<int>(size)) std::abort();
  // Threads may race to here with a copy each. The exchange publishes the winner's finished bytes
  // to the acquire load in BlockData; a loser gets the winner's pointer in `expected`, and its own
  // copy is freed by `plain`. The counters below move only for the winner, so a block is counted
  // once.
  char* expected = nullptr;
  if (!inflated_[b].compare_exchange_strong(expected, plain.get(),
                                            std::memory_order_acq_rel)) {
    return expected;  // another thread inflated it first
  }
  inflated_bytes_.fetch_add(size, std::memory_order_relaxed);
  inflated_blocks_.fetch_add(1, std::memory_order_relaxed);
  g_run_bytes.fetch_add(size, std::memory_order_relaxed);
  return plain.release();
}

size_t SortedRun::AllocatedBytes() {
  return g_run_bytes.load(std::memory_order_relaxed);
}

size_t SortedRun::FindBlock(std::string_view key) const {
  size_t lo = 0, hi = blocks_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    // With last keys f, m, t: "g" and "m" both give block 1, and "z" gives 3, the block count,
    // meaning no block can hold it.
    if (LastKey(mid) < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

SortedRun::Found SortedRun::Lookup(std::string_view key,
                                   std::string_view* value) const {
  if (!MayHold(key)) return Found::kAbsent;
  // One cursor per thread, so that its key buffer is reused.
  static thread_local Cursor c;
  // The cursor still points at the run of this thread's previous lookup, which may be gone by now,
  // so it must be rebound before anything else.
  c.Reset(this);
  c.Seek(key);
  if (!c.Valid() || c.key() != key) return Found::kAbsent;
  if (c.tombstone()) return Found::kTombstone;
  *value = c.value();
  return Found::kValue;
}

// Builder.

SortedRun::Builder::Builder(size_t expected_entries, const Format& format)
    : run_(new SortedRun), format_(format) {
  block_.reserve(kBlockBytes + 256);
  if (expected_entries > 0) run_->filter_ = KeyFilter(expected_entries);
}

SortedRun::Builder::~Builder() {
  if (run_) run_->bytes_ = 0;  // counted only by Finish
}

void SortedRun::Builder::Add(std::string_view key,
                             std::optional<std::string_view> value) {
  assert(entries() == 0 || key > last_key_);
  const size_t value_size = value ? value->size() : 0;
  // Packed and plain keys never share a block.
  const bool packed = format_.packed.MayHold(key);
  // The size test charges the whole key, ignoring any shared prefix, plus one more restart offset,
  // so a block may close a little early. With 3900 bytes and one restart, a 20-byte key and
  // 200-byte value come to 3900 + 220 + 15 + 8 = 4143, over 4096, and start a new block. An empty
  // block skips the test, which is how an oversized entry gets in.
  if (count_ > 0 && (packed != block_packed_ ||
                     block_.size() + key.size() + value_size + 15 +
                             4 * (restarts_.size() + 1) >
                         (packed ? kPackedBlockBytes : kBlockBytes))) {
    FinishBlock();
  }
  if (count_ == 0) block_packed_ = packed;
  size_t shared = 0;
  // Entries 0, 16, 32 and so on store their key whole. Closing a block resets count_, so no key
  // depends on an earlier block.
  if (count_ % kRestartInterval == 0) {
    restarts_.push_back(static_cast<uint32_t>(block_.size()));
  } else {
    const size_t limit = std::min(key.size(), last_key_.size());
    while (shared < limit && key[shared] == last_key_[shared]) ++shared;
  }
  PutVarint(&block_, shared);
  PutVarint(&block_, key.size() - shared);
  // The plus one keeps an empty value (code 1) apart from a tombstone (code 0).
  PutVarint(&block_, value ? value_size + 1 : 0);
  block_.append(key.data() + shared, key.size() - shared);
  if (value) {
    block_.append(value->data(), value->size());
  } else {
    block_tombstones_ = true;
    ++run_->tombstones_;
  }
  run_->filter_.Add(key);
  run_->first_bytes_.Add(key);
  last_key_.assign(key);
  ++count_;
}

void SortedRun::Builder::FinishBlock() {
  if (count_ == 0) return;
  Block b;
  // Taken before the offsets are appended, since RestartOffset looks for them at exactly this
  // distance.
  b.size = static_cast<uint32_t>(block_.size());
  b.count = count_;
  b.restarts = static_cast<uint32_t>(restarts_.size());
  b.has_tombstones = block_tombstones_;
  block_.append(reinterpret_cast<const char*>(restarts_.data()),
                4 * restarts_.size());
  const size_t total = block_.size();
  size_t kept = total;
  if (block_packed_) {
    packing_.resize(LZ4_compressBound(static_cast<int>(total)));
    const int n = LZ4_compress_default(block_.data(), packing_.data(),
                                       static_cast<int>(total),
                                       static_cast<int>(packing_.size()));
    // Kept packed only when that saves an eighth or more.
    if (n > 0 && static_cast<size_t>(n) <= total - total / 8) {
      // Of 16000 bytes, 14000 or fewer qualify. Otherwise `packed` stays 0 and BlockData serves
      // the block as a plain one.
      b.packed = static_cast<uint32_t>(n);
      kept = b.packed;
      ++run_->packed_blocks_;
    }
  }
  b.data.reset(new char[kept]);
  std::memcpy(b.data.get(), b.packed ? packing_.data() : block_.data(), kept);
  run_->bytes_ += kept;
  run_->blocks_.push_back(std::move(b));
  run_->last_keys_.append(last_key_);
  // After last keys "cat" and "horse" the ends are 3 and 8, so LastKey(1) is the 5 bytes from 3.
  run_->last_key_ends_.push_back(
      static_cast<uint32_t>(run_->last_keys_.size()));
  run_->entries_ += count_;
  block_.clear();
  restarts_.clear();
  count_ = 0;
  block_tombstones_ = false;
}

void SortedRun::Builder::Append(Builder&& later) {
  assert(run_->filter_.bytes() == 0 && later.run_->filter_.bytes() == 0);
  FinishBlock();
  later.FinishBlock();
  if (later.entries() == 0) return;
  assert(entries() == 0 || later.run_->LastKey(0) > last_key_);
  SortedRun& r = *run_;
  SortedRun& l = *later.run_;
  // Must be read before the append below: with 8 bytes already here, an end of 5 in `later`
  // becomes 13.
  const uint32_t shift = static_cast<uint32_t>(r.last_keys_.size());
  r.last_keys_.append(l.last_keys_);
  for (const uint32_t end : l.last_key_ends_)
    r.last_key_ends_.push_back(end + shift);
  for (Block& b : l.blocks_) r.blocks_.push_back(std::move(b));
  r.first_bytes_.AddAll(l.first_bytes_);
  r.entries_ += l.entries_;
  r.tombstones_ += l.tombstones_;
  r.bytes_ += l.bytes_;
  r.packed_blocks_ += l.packed_blocks_;
  // Later calls to Add check their order against this key.
  last_key_ = std::move(later.last_key_);
  l.blocks_.clear();
  l.entries_ = l.tombstones_ = l.bytes_ = l.packed_blocks_ = 0;
}

std::shared_ptr<const SortedRun> SortedRun::Builder::Finish() {
  FinishBlock();
  SortedRun& r = *run_;
  r.filter_.Seal();
  r.blocks_.shrink_to_fit();
  r.last_keys_.shrink_to_fit();
  r.last_key_ends_.shrink_to_fit();
  if (r.packed_blocks_ > 0) {
    r.inflated_.reset(new std::atomic<char*>[r.blocks_.size()]);
    // Null marks a block not yet inflated: Inflate's exchange expects it, and the destructor
    // deletes whatever each slot holds.
    for (size_t b = 0; b < r.blocks_.size(); ++b) r.inflated_[b] = nullptr;
    r.bytes_ += r.blocks_.size() * sizeof(std::atomic<char*>);
  }
  r.bytes_ += r.blocks_.capacity() * sizeof(Block) + r.last_keys_.capacity() +
              r.last_key_ends_.capacity() * sizeof(uint32_t) +
              r.filter_.bytes() + sizeof(SortedRun);
  g_run_bytes.fetch_add(r.bytes_, std::memory_order_relaxed);
  // Releasing leaves run_ null, so the builder's destructor does not zero the byte count of the
  // finished run.
  return std::shared_ptr<const SortedRun>(run_.release());
}

// Cursor.

void SortedRun::Cursor::Decode() {
  uint32_t shared, unshared, code;
  const char* p = GetVarint(next_, &shared);
  p = GetVarint(p, &unshared);
  p = GetVarint(p, &code);
  // Keeps the head of the previous key, so entries must be decoded in sequence from a restart
  // point. After "apple", the entry (4, 1, "y") gives "apply"; a shared length of 0 discards a key
  // left from elsewhere.
  key_.resize(shared);
  key_.append(p, unshared);
  p += unshared;
  tombstone_ = code == 0;
  const uint32_t value_size = code == 0 ? 0 : code - 1;
  value_ = std::string_view(p, value_size);
  next_ = p + value_size;
}

void SortedRun::Cursor::EnterBlock(size_t b) {
  if (b >= run_->blocks_.size()) {
    block_ = nullptr;
    return;
  }
  block_no_ = b;
  block_ = &run_->blocks_[b];
  index_ = 0;
  next_ = run_->BlockData(b);
  Decode();
}

void SortedRun::Cursor::NextBlock() { EnterBlock(block_no_ + 1); }

void SortedRun::Cursor::Seek(std::string_view key) {
  if (run_ == nullptr) return;
  const size_t b = run_->FindBlock(key);
  if (b >= run_->blocks_.size()) {
    block_ = nullptr;
    return;
  }
  block_no_ = b;
  block_ = &run_->blocks_[b];
  const char* data = run_->BlockData(b);
  // The last restart point whose key is below `key` (or the first): the
  // entry sought lies at or after it, within this block since the block's
  // last key is >= key.
  uint32_t lo = 0, hi = block_->restarts;
  // With 40 entries (restarts at 0, 16, 32) and a key matching entry 20, mid 1 moves lo to 1, mid
  // 2 moves hi to 2, and the scan starts at entry 16. Restart 0 is never compared, so a key below
  // the whole block lands there.
  while (hi - lo > 1) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (RestartKey(data + RestartOffset(data, block_->size, mid)) < key) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  index_ = lo * kRestartInterval;
  next_ = data + RestartOffset(data, block_->size, lo);
  Decode();
  while (std::string_view(key_) < key) {
    ++index_;
    assert(index_ < block_->count);
    Decode();
  }
}

// PrefixCursor.

void SortedRun::PrefixCursor::Reset(const SortedRun* run,
                                    std::string_view prefix) {
  run_ = run;
  block_ = nullptr;
  prefix_.assign(prefix);
  seek_.Reset(run);
}

void SortedRun::PrefixCursor::EnterBlock(size_t b) {
  if (b >= run_->blocks_.size()) {
    block_ = nullptr;
    return;
  }
  block_no_ = b;
  // Set before Decode, which nulls it again if the entry lacks the prefix. Keys ascend, so the
  // walk is then over.
  block_ = &run_->blocks_[b];
  index_ = 0;
  next_ = run_->BlockData(b);
  // A block's first entry is a restart point: shared is 0, so Decode checks
  // the whole prefix.
  Decode();
}

void SortedRun::PrefixCursor::Seek(std::string_view suffix) {
  block_ = nullptr;
  if (run_ == nullptr) return;
  target_.assign(prefix_);
  target_.append(suffix);
  seek_.Seek(target_);
  if (!seek_.Valid() || !std::string_view(seek_.key_).starts_with(prefix_)) {
    return;
  }
  // Takes over the inner cursor's position; next_ already lies past the entry found, so the
  // following Decode reads its successor.
  block_ = seek_.block_;
  block_no_ = seek_.block_no_;
  index_ = seek_.index_;
  next_ = seek_.next_;
  const std::string_view suffix_now =
      std::string_view(seek_.key_).substr(prefix_.size());
  // The suffix must be complete because Decode builds on it: with prefix "p:", going from "p:10"
  // to "p:12" shares 3 bytes, keeps 3 - 2 = 1 byte of the suffix and appends "2".
  SetSuffix(0, suffix_now.data(), suffix_now.size());
  value_ = seek_.value_;
  tombstone_ = seek_.tombstone_;
  if (tombstone_) Next();
}

}  // namespace trovix::index::store::layered
