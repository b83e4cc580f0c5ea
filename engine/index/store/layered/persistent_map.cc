#include "engine/index/store/layered/persistent_map.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "engine/sync/executor.h"
#include "engine/sync/mutex.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace trovix::index::store::layered {
namespace internal {

// Node layout. Leaves are one 4 KiB block: a header with key hints (below),
// a slot array of offsets in key order and a data block holding the items
// contiguously, so that a scan stays within one block for dozens of rows
// and a copy-on-write of a leaf is a couple of memcpy calls. Inner nodes
// hold up to kInnerChildren children and the separator keys between them,
// laid out the same way.
constexpr size_t kLeafBytes = 4096;
// With keys stored past the leaf's prefix, a posting row of the benchmark's
// shape takes roughly 26 bytes of a leaf's 3288 (a 10-byte key suffix, a
// 12-byte value, 4 bytes of lengths): 128 slots let bytes, not slots, run
// out first.
// (quotesearch peak RSS on 10^5 quotes: 96 slots 270 MB, 112 260.5, 120
// 258.2, 128 258.6, 144 264.5.)
constexpr int kLeafSlots = 128;
constexpr size_t kInnerBytes = 2048;
constexpr int kInnerChildren = 64;

// An item whose key and value together exceed this is kept out of line, so
// that any leaf split leaves both halves room for one more item.
constexpr size_t kLeafInlineMax = 896;
// A separator longer than this is kept out of line.
constexpr size_t kInnerInlineMax = 128;

// The length field of an out-of-line entry.
constexpr uint16_t kExternal = 0xFFFF;

// Bytes of nodes and blobs in use, for PersistentMap::AllocatedBytes.
std::atomic<size_t> allocated_bytes{0};

// An out-of-line key (and value): immutable, shared by the nodes that list
// it, freed with the last of them.
struct Blob {
  std::atomic<uint32_t> refs;
  size_t key_size;
  size_t value_size;

  char* bytes() { return reinterpret_cast<char*>(this + 1); }
  std::string_view key() { return {bytes(), key_size}; }
  std::string_view value() { return {bytes() + key_size, value_size}; }
};

Blob* NewBlob(std::string_view key, std::string_view value) {
  const size_t size = sizeof(Blob) + key.size() + value.size();
  allocated_bytes.fetch_add(size, std::memory_order_relaxed);
  void* mem = ::operator new(size);
  Blob* b = new (mem) Blob;
  b->refs.store(1, std::memory_order_relaxed);
  b->key_size = key.size();
  b->value_size = value.size();
  if (!key.empty()) std::memcpy(b->bytes(), key.data(), key.size());
  if (!value.empty()) {
    std::memcpy(b->bytes() + key.size(), value.data(), value.size());
  }
  return b;
}

void RefBlob(Blob* b) { b->refs.fetch_add(1, std::memory_order_relaxed); }

void UnrefBlob(Blob* b) {
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    allocated_bytes.fetch_sub(sizeof(Blob) + b->key_size + b->value_size,
                              std::memory_order_relaxed);
    b->~Blob();
    ::operator delete(b);
  }
}

// The reference count counts parents and PersistentMap handles. A node whose
// count is 1 and whose whole path from a handle's root has count 1 is reached
// by that handle alone and may be changed in place; others are immutable.
struct Node {
  explicit Node(bool is_leaf) : leaf(is_leaf) {}
  std::atomic<uint32_t> refs{1};
  const bool leaf;
  uint16_t count = 0;  // items (leaf) or children (inner)
  uint16_t used = 0;   // bytes of the data block in use
};

// Searching a leaf reads, besides the header, only its hints: 4 bytes of
// each key taken right after the prefix every key of the leaf shares,
// big-endian and zero-padded, so that hints order as their keys do. Only
// keys whose hint equals the sought one are compared in full, which for
// rows with random identifiers is one key or none: a lookup touches a few
// consecutive cache lines instead of a dozen scattered ones.
constexpr size_t kHintPrefixMax = 31;

struct LeafHead : Node {
  LeafHead() : Node(true) {}
  // Every key of the leaf begins with prefix[0, prefix_len). Not always the
  // longest such prefix (deletions leave it as it was), but always shared.
  uint8_t prefix_len = 0;
  char prefix[kHintPrefixMax];
  // Of the items, in slot order. Entries past `count` are stale but
  // initialized: searches read them (and ignore them).
  uint32_t hints[kLeafSlots] = {};
  uint16_t slots[kLeafSlots];  // offsets of the items, in key order
};
constexpr size_t kLeafData = kLeafBytes - sizeof(LeafHead);

// Nodes come from large regions backed by 2 MiB pages where the system
// grants them: a lookup touches a few nodes spread over hundreds of
// megabytes, and with 4 KiB pages each of those touches would also miss the
// TLB. Freed nodes are kept on per-size free lists for reuse, never given
// back to the system. Thread-safe (a reader dropping the last reference to
// an old version frees nodes on its own thread).
#if defined(__SANITIZE_ADDRESS__)
#define TROVIX_NODE_POOL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TROVIX_NODE_POOL 0
#endif
#endif
#ifndef TROVIX_NODE_POOL
#define TROVIX_NODE_POOL 1
#endif

class NodePool {
 public:
  static void* Allocate(size_t size) {
    allocated_bytes.fetch_add(size, std::memory_order_relaxed);
#if !TROVIX_NODE_POOL
    // Under AddressSanitizer every node is its own allocation, so that a use
    // after free is caught.
    return ::operator new(size);
#endif
    NodePool& p = Get();
    sync::MutexLock lock(p.mu_);
    ++p.in_use_;
    std::vector<void*>& free_list =
        size == kLeafBytes ? p.free_leaves_ : p.free_inners_;
    if (!free_list.empty()) {
      void* n = free_list.back();
      free_list.pop_back();
      return n;
    }
    if (p.left_ < size) p.NextRegion();
    void* n = p.next_;
    p.next_ += size;
    p.left_ -= size;
    if (p.populated_ < p.next_) p.populated_ = p.next_;
    p.MaybeFill();
    return n;
  }

  static void Free(void* n, size_t size) {
    allocated_bytes.fetch_sub(size, std::memory_order_relaxed);
#if !TROVIX_NODE_POOL
    (void)size;
    ::operator delete(n);
    return;
#endif
    NodePool& p = Get();
    sync::MutexLock lock(p.mu_);
    --p.in_use_;
    (size == kLeafBytes ? p.free_leaves_ : p.free_inners_).push_back(n);
  }

  // When no node is in use, gives every page of the pool back to the
  // system but the few the filler keeps ahead: the regions a large map
  // needed while it was built are unmapped, and allocation starts again at
  // the current region's beginning. Answers whether it did.
  static bool ReleaseIfUnused() {
#if !TROVIX_NODE_POOL
    return false;
#endif
    NodePool& p = Get();
    sync::MutexLock lock(p.mu_);
    if (p.in_use_ != 0 || p.base_ == nullptr) return false;
    for (char* region : p.retired_) ::munmap(region, kRegionBytes);
    p.retired_.clear();
    p.free_leaves_.clear();
    p.free_leaves_.shrink_to_fit();
    p.free_inners_.clear();
    p.free_inners_.shrink_to_fit();
    // The filler may be faulting pages of this region in with the lock
    // released; that only puts some pages back, and never changes what a
    // node holds, so dropping the region's pages under it is safe.
    ::madvise(p.base_, kRegionBytes, MADV_DONTNEED);
    p.next_ = p.base_;
    p.left_ = kRegionBytes;
    p.populated_ = p.base_;
    p.MaybeFill();
    return true;
  }

 private:
  static constexpr size_t kRegionBytes = size_t{32} << 20;
  // The first touch of a fresh page costs the kernel a fault and zeroing a
  // whole 2 MiB page, which would land in the middle of a writer's batch. A
  // filler, a job of the process's executor, therefore keeps the pages just
  // past the bump pointer faulted in ahead of time, kAheadBytes of them, in
  // steps of kFillBytes, and maps the next region before the current one
  // runs out, so that the writer rarely touches a page that is not ready.
  // Pages faulted ahead and not yet handed out are the only memory this
  // costs (at most kAheadBytes + kFillBytes). With one CPU there is no
  // filler: it would only take the CPU from the writer to do what the
  // writer's own page faults do.
  static constexpr size_t kAheadBytes = size_t{4} << 20;
  static constexpr size_t kFillBytes = size_t{2} << 20;

  static NodePool& Get() {
    static NodePool* pool =
        new NodePool;  // never destroyed: nodes may outlive statics
    return *pool;
  }

  static char* MapRegion() {
    void* region = ::mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return nullptr;
    ::madvise(region, kRegionBytes, MADV_HUGEPAGE);
    return static_cast<char*>(region);
  }

  // Moves the bump pointer to the spare region when the filler has mapped
  // one, else to a region mapped here. A failing mmap is reported here, on
  // the allocating thread, whatever the filler did. Requires mu_.
  void NextRegion() REQUIRES(mu_) {
    char* region = spare_;
    char* populated = spare_populated_;
    spare_ = nullptr;
    spare_populated_ = nullptr;
    if (region == nullptr) {
      region = MapRegion();
      if (region == nullptr) throw std::bad_alloc();
      populated = region;
    }
    if (base_ != nullptr) retired_.push_back(base_);
    base_ = region;
    next_ = region;
    left_ = kRegionBytes;
    populated_ = populated;
    MaybeFill();
  }

  // Bytes faulted in past the bump pointer, the spare region's included.
  // Requires mu_.
  size_t Ahead() const REQUIRES(mu_) {
    return static_cast<size_t>(populated_ - next_) +
           static_cast<size_t>(spare_populated_ - spare_);
  }

  // Hands the filler to a worker when fewer than kAheadBytes are faulted
  // in ahead of the bump pointer and no filler runs. Without a worker (one
  // CPU, or none to be had) filling ends for good: the writer faults its
  // own pages. Lock order: mu_, then the executor's own.
  void MaybeFill() REQUIRES(mu_) {
    if (filling_ || fill_off_ || base_ == nullptr || Ahead() >= kAheadBytes)
      return;
    filling_ = true;
    if (!sync::Executor::Shared().Detach([this] { Fill(); })) {
      filling_ = false;
      fill_off_ = true;
    }
  }

  // The filler: while fewer than kAheadBytes are faulted in ahead of the
  // bump pointer, fault in the next kFillBytes (in the current region, else
  // in the spare region, mapped first if there is none) with the lock
  // released. A kernel without MADV_POPULATE_WRITE, or any failure, ends
  // the filling: the writer then faults its own pages. The pool is never
  // destroyed, so the job may outlive every static.
  void Fill() EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    while (Ahead() < kAheadBytes && !fill_off_) {
      char* region;
      char* from;
      if (populated_ < base_ + kRegionBytes) {
        region = base_;
        from = populated_;
      } else {
        if (spare_ == nullptr) {
          lock.Unlock();
          char* spare = MapRegion();
          lock.Relock();
          if (spare == nullptr) {
            fill_off_ = true;  // the writer maps (and reports) its own
            break;
          }
          if (spare_ != nullptr) {
            ::munmap(spare, kRegionBytes);  // the writer mapped one meanwhile
          } else {
            spare_ = spare;
            spare_populated_ = spare;
          }
          continue;
        }
        region = spare_;
        from = spare_populated_;
      }
      // Whole pages only; the part of a page below the bump pointer is
      // already faulted in by the node that begins it.
      from = region + ((from - region + kPage - 1) & ~(kPage - 1));
      char* to = std::min(from + kFillBytes, region + kRegionBytes);
      if (from >= to) {
        (region == base_ ? populated_ : spare_populated_) =
            region + kRegionBytes;
        continue;
      }
      lock.Unlock();
      // Faulting pages in never changes their contents, so this may run
      // while the writer fills nodes in the same pages.
      const int rc =
          ::madvise(from, static_cast<size_t>(to - from), MADV_POPULATE_WRITE);
      const int err = rc == 0 ? 0 : errno;
      lock.Relock();
      // ENOMEM: the region was unmapped meanwhile (ReleaseIfUnused), which
      // ends this step only.
      if (rc != 0 && err != ENOMEM) {
        fill_off_ = true;
        break;
      }
      // The writer may have moved on meanwhile: credit the pages to the
      // region they belong to, if it is still the current or the spare one.
      if (region == base_) {
        populated_ = std::max(populated_, to);
      } else if (region == spare_) {
        spare_populated_ = std::max(spare_populated_, to);
      }
    }
    filling_ = false;
  }

  static constexpr size_t kPage = 4096;

  sync::Mutex mu_;
  char* base_ GUARDED_BY(mu_) = nullptr;  // the current region
  char* next_ GUARDED_BY(mu_) = nullptr;
  size_t left_ GUARDED_BY(mu_) = 0;
  char* populated_ GUARDED_BY(mu_) =
      nullptr;  // end of the faulted-in part past next_
  char* spare_ GUARDED_BY(mu_) =
      nullptr;  // the next region, mapped ahead, or null
  char* spare_populated_ GUARDED_BY(mu_) =
      nullptr;                             // end of its faulted-in part
  bool filling_ GUARDED_BY(mu_) = false;   // a filler job is queued or running
  bool fill_off_ GUARDED_BY(mu_) = false;  // no filler will run again
  std::vector<void*> free_leaves_ GUARDED_BY(mu_);
  std::vector<void*> free_inners_ GUARDED_BY(mu_);
  std::vector<char*> retired_ GUARDED_BY(mu_);  // regions before base_
  size_t in_use_ GUARDED_BY(mu_) = 0;  // nodes handed out and not freed
};

// Item encoding: u16 key size, u16 value size, key, value; or kExternal, 0
// and a Blob pointer.
struct Leaf : LeafHead {
  static void* operator new(size_t) { return NodePool::Allocate(kLeafBytes); }
  static void operator delete(void* p) { NodePool::Free(p, kLeafBytes); }
  char data[kLeafData];
};
static_assert(sizeof(Leaf) <= kLeafBytes);
static_assert(kHintPrefixMax + kLeafInlineMax <=
              PersistentMap::Cursor::kKeyBytes);
static_assert(kHintPrefixMax < 32);  // Cursor copies a prefix as 32 bytes

struct InnerHead : Node {
  InnerHead() : Node(false) {}
  // Separator i divides child i (keys below it) from child i + 1 (keys at
  // or above it). Separators are searched through hints, as leaf keys are.
  uint8_t prefix_len = 0;
  char prefix[kHintPrefixMax];
  uint32_t hints[kInnerChildren - 1] = {};  // past count - 1: as in a leaf
  uint16_t slots[kInnerChildren - 1];
  Node* children[kInnerChildren];
};
constexpr size_t kInnerData = kInnerBytes - sizeof(InnerHead);

// Separator encoding: u16 size, bytes; or kExternal and a Blob pointer.
struct Inner : InnerHead {
  static void* operator new(size_t) { return NodePool::Allocate(kInnerBytes); }
  static void operator delete(void* p) { NodePool::Free(p, kInnerBytes); }
  char data[kInnerData];
};
static_assert(sizeof(Inner) <= kInnerBytes);
static_assert(kLeafData >= 2 * (kLeafInlineMax + 4) + 1024);
static_assert(kInnerData >= 4 * (kInnerInlineMax + 2) + 256);

namespace {

// memcmp that accepts the null data of an empty view.
int CompareBytes(const char* a, const char* b, size_t n) {
  return n == 0 ? 0 : std::memcmp(a, b, n);
}

uint16_t Load16(const char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void Store16(char* p, uint16_t v) { std::memcpy(p, &v, 2); }
Blob* LoadBlob(const char* p) {
  Blob* b;
  std::memcpy(&b, p, sizeof(b));
  return b;
}
void StoreBlob(char* p, Blob* b) { std::memcpy(p, &b, sizeof(b)); }

// A descent reads a node's header and hints, then the line of the chosen
// child pointer (inner node) or of the candidate's slot (leaf), each read
// waiting on the one before: asking for all those lines at once, as soon as
// the node's address is known, turns the serial misses into one. That is
// the node's head, up to its data block.
constexpr size_t kPrefetchBytes = std::max(sizeof(LeafHead), sizeof(InnerHead));

void PrefetchNode(const Node* n) {
  const char* p = reinterpret_cast<const char*>(n);
  for (size_t off = 0; off < kPrefetchBytes; off += 64)
    __builtin_prefetch(p + off);
}

// ---- Leaf items ----
//
// A leaf item stores its key without the leaf's prefix, which every key of
// the leaf shares: posting rows of one term share the row kind, field and
// term, often half of their key. An item too large for a leaf (by its
// whole key and value) is a blob holding the whole key.

size_t LeafEntrySize(const char* p) {
  uint16_t ks = Load16(p);
  if (ks == kExternal) return 4 + sizeof(Blob*);
  return 4 + ks + Load16(p + 2);
}

bool LeafInline(std::string_view key, std::string_view value) {
  return key.size() + value.size() <= kLeafInlineMax;
}

// The encoded size of an item whose key begins with `prefix_len` bytes the
// leaf strips.
size_t LeafEncodedSize(std::string_view key, std::string_view value,
                       size_t prefix_len) {
  return LeafInline(key, value) ? 4 + key.size() - prefix_len + value.size()
                                : 4 + sizeof(Blob*);
}

// The whole key of an entry that stores it whole (a run entry, below).
std::string_view EntryKey(const char* p) {
  uint16_t ks = Load16(p);
  if (ks == kExternal) return LoadBlob(p + 4)->key();
  return {p + 4, ks};
}

// The key of a leaf entry past the leaf's `prefix_len` bytes.
std::string_view EntrySuffix(const char* p, size_t prefix_len) {
  uint16_t ks = Load16(p);
  if (ks == kExternal) return LoadBlob(p + 4)->key().substr(prefix_len);
  return {p + 4, ks};
}

std::string_view EntryValue(const char* p) {
  uint16_t ks = Load16(p);
  if (ks == kExternal) return LoadBlob(p + 4)->value();
  return {p + 4 + ks, Load16(p + 2)};
}

const char* LeafEntry(const Leaf* l, int i) { return l->data + l->slots[i]; }

std::string_view LeafSuffix(const Leaf* l, int i) {
  return EntrySuffix(LeafEntry(l, i), l->prefix_len);
}

// The whole key of item `i`: the blob's key, or the prefix and the stored
// bytes assembled in `buf` (kHintPrefixMax + kLeafInlineMax bytes).
std::string_view LeafKeyInto(const Leaf* l, int i, char* buf) {
  const char* p = LeafEntry(l, i);
  uint16_t ks = Load16(p);
  if (ks == kExternal) return LoadBlob(p + 4)->key();
  std::memcpy(buf, l->prefix, l->prefix_len);
  if (ks > 0) std::memcpy(buf + l->prefix_len, p + 4, ks);
  return {buf, l->prefix_len + size_t{ks}};
}

// The first index in hints[0, n) whose hint is >= h, that is (the hints
// being sorted) how many hints are below h; `hints` has room for `kRoom`
// entries, all of them initialized. A binary search would wait on each of
// its seven loads in turn, and its comparisons are unpredictable; instead
// two rounds of independent comparisons, which the compiler turns into
// vector compares: the last hint of each block of 16 says how many whole
// blocks lie below h, then the 16 hints from there (moved back to end at
// `n` at most, so as to stay in the array) are counted. Hints past `n`
// are stale and masked out.
constexpr int kHintBlock = 16;

template <int kRoom>
int HintLowerBound(const uint32_t* hints, int n, uint32_t h) {
  static_assert(kRoom >= kHintBlock);
  int blocks = 0;
  for (int j = 0; j < kRoom / kHintBlock; ++j) {
    const int last = j * kHintBlock + kHintBlock - 1;
    blocks += (last < n) & (hints[last] < h);
  }
  const int from = std::min(blocks * kHintBlock, std::max(n - kHintBlock, 0));
  int below = 0;
  for (int i = 0; i < kHintBlock; ++i) {
    below += (from + i < n) & (hints[from + i] < h);
  }
  return from + below;
}

// The first index in hints[0, n) whose hint is > h.
template <int kRoom>
int HintUpperBound(const uint32_t* hints, int n, uint32_t h) {
  return h == UINT32_MAX ? n : HintLowerBound<kRoom>(hints, n, h + 1);
}

uint32_t HintOf(std::string_view key, size_t from) {
  if (key.size() >= from + 4) {
    uint32_t h;
    std::memcpy(&h, key.data() + from, 4);
    return __builtin_bswap32(h);
  }
  uint32_t h = 0;
  for (size_t i = from; i < from + 4; ++i) {
    h = (h << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
  }
  return h;
}

bool SharesPrefix(const Leaf* l, std::string_view key) {
  return key.size() >= l->prefix_len &&
         CompareBytes(key.data(), l->prefix, l->prefix_len) == 0;
}

// First slot whose key is >= key.
int LeafLowerBound(const Leaf* l, std::string_view key, bool* found) {
  *found = false;
  const int n = l->count;
  const size_t p = l->prefix_len;
  int c = CompareBytes(key.data(), l->prefix, std::min(p, key.size()));
  if (c < 0 || (c == 0 && key.size() < p)) return 0;  // below every key
  if (c > 0) return n;                                // above every key
  // From here on the keys are compared past the shared prefix.
  const std::string_view rest = key.substr(p);
  const uint32_t h = HintOf(rest, 0);
  const int lo = HintLowerBound<kLeafSlots>(l->hints, n, h);
  // Keys in [lo, end) carry hint h; only they need a full comparison. With
  // distinct hints that is one key or none.
  if (lo == n || l->hints[lo] != h) return lo;
  if (lo + 1 == n || l->hints[lo + 1] != h) {
    int c = LeafSuffix(l, lo).compare(rest);
    *found = c == 0;
    return c < 0 ? lo + 1 : lo;
  }
  const int end = HintUpperBound<kLeafSlots>(l->hints, n, h);
  int a = lo, b = end;
  while (a < b) {
    int mid = (a + b) / 2;
    if (LeafSuffix(l, mid) < rest) {
      a = mid + 1;
    } else {
      b = mid;
    }
  }
  *found = a < end && LeafSuffix(l, a) == rest;
  return a;
}

size_t LeafLiveBytes(const Leaf* l) {
  size_t bytes = 0;
  for (int i = 0; i < l->count; ++i) bytes += LeafEntrySize(LeafEntry(l, i));
  return bytes;
}

// Repacks the live items in slot order at the start of the data block.
void CompactLeaf(Leaf* l) {
  char packed[kLeafData];
  size_t off = 0;
  for (int i = 0; i < l->count; ++i) {
    const char* p = LeafEntry(l, i);
    size_t size = LeafEntrySize(p);
    std::memcpy(packed + off, p, size);
    l->slots[i] = static_cast<uint16_t>(off);
    off += size;
  }
  std::memcpy(l->data, packed, off);
  l->used = static_cast<uint16_t>(off);
}

// Cuts the leaf's prefix to its first `len` bytes, giving the cut bytes
// back to every inline item, repacked. False, changing nothing, when the
// items would then exceed `room` bytes.
bool ShortenPrefix(Leaf* l, size_t len, size_t room) {
  const size_t grow = l->prefix_len - len;
  size_t total = 0;
  for (int i = 0; i < l->count; ++i) {
    const char* p = LeafEntry(l, i);
    total += LeafEntrySize(p) + (Load16(p) == kExternal ? 0 : grow);
  }
  if (total > room) return false;
  char packed[kLeafData];
  size_t off = 0;
  for (int i = 0; i < l->count; ++i) {
    const char* p = LeafEntry(l, i);
    char* q = packed + off;
    const uint16_t ks = Load16(p);
    if (ks == kExternal) {
      std::memcpy(q, p, 4 + sizeof(Blob*));
    } else {
      const uint16_t vs = Load16(p + 2);
      Store16(q, static_cast<uint16_t>(ks + grow));
      Store16(q + 2, vs);
      std::memcpy(q + 4, l->prefix + len, grow);
      std::memcpy(q + 4 + grow, p + 4, ks + size_t{vs});
    }
    l->slots[i] = static_cast<uint16_t>(off);
    off += LeafEntrySize(q);
  }
  std::memcpy(l->data, packed, off);
  l->used = static_cast<uint16_t>(off);
  l->prefix_len = static_cast<uint8_t>(len);
  for (int i = 0; i < l->count; ++i) l->hints[i] = HintOf(LeafSuffix(l, i), 0);
  return true;
}

// Inserts the item at slot `pos` when it fits; false otherwise. The item's
// bytes go to the end of the data block and only the slot and hint arrays
// shift: an insertion into a leaf that is not in the cache touches a few
// lines instead of moving (and so fetching) half the leaf. Items removed or
// replaced leave holes that a compaction reclaims when the block is full.
// A key outside the leaf's prefix shortens the prefix first.
bool LeafInsertAt(Leaf* l, int pos, std::string_view key,
                  std::string_view value) {
  if (l->count == kLeafSlots) return false;
  if (l->count == 0) l->prefix_len = 0;
  if (!SharesPrefix(l, key)) {
    size_t len = 0;
    const size_t limit = std::min<size_t>(l->prefix_len, key.size());
    while (len < limit && key[len] == l->prefix[len]) ++len;
    const size_t size = LeafEncodedSize(key, value, len);
    if (size > kLeafData || !ShortenPrefix(l, len, kLeafData - size)) {
      return false;
    }
  }
  const size_t p_len = l->prefix_len;
  const size_t size = LeafEncodedSize(key, value, p_len);
  if (l->used + size > kLeafData) {
    if (LeafLiveBytes(l) + size > kLeafData) return false;
    CompactLeaf(l);
  }
  const uint16_t off = l->used;
  char* p = l->data + off;
  const std::string_view rest = key.substr(p_len);
  if (LeafInline(key, value)) {
    Store16(p, static_cast<uint16_t>(rest.size()));
    Store16(p + 2, static_cast<uint16_t>(value.size()));
    if (!rest.empty()) std::memcpy(p + 4, rest.data(), rest.size());
    if (!value.empty())
      std::memcpy(p + 4 + rest.size(), value.data(), value.size());
  } else {
    Store16(p, kExternal);
    Store16(p + 2, 0);
    StoreBlob(p + 4, NewBlob(key, value));
  }
  const int after = l->count - pos;
  std::memmove(l->slots + pos + 1, l->slots + pos, sizeof(uint16_t) * after);
  std::memmove(l->hints + pos + 1, l->hints + pos, sizeof(uint32_t) * after);
  l->slots[pos] = off;
  ++l->count;
  l->used = static_cast<uint16_t>(l->used + size);
  l->hints[pos] = HintOf(rest, 0);
  return true;
}

// A run of whole items taken out of leaves (and one new item), in key
// order, to be laid out over leaves again: entries encoded as in a leaf
// but with whole keys.
struct Run {
  // Two leaves' items, each with a whole prefix given back, and one more.
  char
      bytes[2 * (kLeafData + kLeafSlots * kHintPrefixMax) + kLeafInlineMax + 4];
  uint16_t offs[2 * kLeafSlots + 2];  // offs[n] is the end of the last one
  int n = 0;
  size_t used = 0;

  // Adds items [from, to) of `l`.
  void AddLeaf(const Leaf* l, int from, int to) {
    for (int i = from; i < to; ++i) {
      const char* p = LeafEntry(l, i);
      char* q = bytes + used;
      const uint16_t ks = Load16(p);
      offs[n++] = static_cast<uint16_t>(used);
      if (ks == kExternal) {
        std::memcpy(q, p, 4 + sizeof(Blob*));
        used += 4 + sizeof(Blob*);
      } else {
        const uint16_t vs = Load16(p + 2);
        Store16(q, static_cast<uint16_t>(l->prefix_len + ks));
        Store16(q + 2, vs);
        std::memcpy(q + 4, l->prefix, l->prefix_len);
        std::memcpy(q + 4 + l->prefix_len, p + 4, ks + size_t{vs});
        used += 4 + l->prefix_len + ks + vs;
      }
    }
    offs[n] = static_cast<uint16_t>(used);
  }
  // Adds an item held out of line, taking over the reference.
  void AddBlob(Blob* b) {
    char* q = bytes + used;
    offs[n++] = static_cast<uint16_t>(used);
    Store16(q, kExternal);
    Store16(q + 2, 0);
    StoreBlob(q + 4, b);
    used += 4 + sizeof(Blob*);
    offs[n] = static_cast<uint16_t>(used);
  }
  // Requires: LeafInline(key, value).
  void AddItem(std::string_view key, std::string_view value) {
    char* q = bytes + used;
    offs[n++] = static_cast<uint16_t>(used);
    Store16(q, static_cast<uint16_t>(key.size()));
    Store16(q + 2, static_cast<uint16_t>(value.size()));
    if (!key.empty()) std::memcpy(q + 4, key.data(), key.size());
    if (!value.empty())
      std::memcpy(q + 4 + key.size(), value.data(), value.size());
    used += 4 + key.size() + value.size();
    offs[n] = static_cast<uint16_t>(used);
  }
  std::string_view Key(int i) const { return EntryKey(bytes + offs[i]); }
  bool Inline(int i) const { return Load16(bytes + offs[i]) != kExternal; }
  // The common prefix of the run's keys (capped): every leaf cut from the
  // run strips at least that much.
  size_t CommonPrefix() const { return CommonPrefixOf(0, n); }
  size_t CommonPrefixOf(int from, int to) const {
    std::string_view first = Key(from), last = Key(to - 1);
    size_t len = 0;
    const size_t limit = std::min({first.size(), last.size(), kHintPrefixMax});
    while (len < limit && first[len] == last[len]) ++len;
    return len;
  }
  // The bytes items [from, to) take in a leaf that strips `prefix_len`.
  size_t LeafBytes(int from, int to, size_t prefix_len) const {
    size_t bytes = offs[to] - offs[from];
    for (int i = from; i < to; ++i) bytes -= Inline(i) ? prefix_len : 0;
    return bytes;
  }

  // Lays items [from, to) out as the whole content of `l`, which strips
  // their common prefix. Blobs move with their references.
  // Requires: they fit.
  void LayOut(Leaf* l, int from, int to) const {
    const size_t len = CommonPrefixOf(from, to);
    std::string_view first = Key(from);
    std::memcpy(l->prefix, first.data(), len);
    l->prefix_len = static_cast<uint8_t>(len);
    size_t off = 0;
    for (int i = from; i < to; ++i) {
      const char* p = bytes + offs[i];
      char* q = l->data + off;
      if (!Inline(i)) {
        std::memcpy(q, p, 4 + sizeof(Blob*));
        off += 4 + sizeof(Blob*);
      } else {
        const uint16_t ks = Load16(p), vs = Load16(p + 2);
        Store16(q, static_cast<uint16_t>(ks - len));
        Store16(q + 2, vs);
        std::memcpy(q + 4, p + 4 + len, ks - len + size_t{vs});
        off += 4 + ks - len + vs;
      }
      assert(off <= kLeafData);
      l->slots[i - from] = static_cast<uint16_t>(off - LeafEntrySize(q));
      l->hints[i - from] = HintOf(Key(i), len);
    }
    l->count = static_cast<uint16_t>(to - from);
    l->used = static_cast<uint16_t>(off);
  }
};

void LeafEraseAt(Leaf* l, int pos) {
  const char* p = LeafEntry(l, pos);
  if (Load16(p) == kExternal) UnrefBlob(LoadBlob(p + 4));
  const int after = l->count - pos - 1;
  std::memmove(l->slots + pos, l->slots + pos + 1, sizeof(uint16_t) * after);
  std::memmove(l->hints + pos, l->hints + pos + 1, sizeof(uint32_t) * after);
  --l->count;
  if (l->count == 0) l->used = 0;
}

// Replaces the value at `pos` in place when the encoding keeps its size.
bool LeafOverwrite(Leaf* l, int pos, std::string_view value) {
  char* p = l->data + l->slots[pos];
  uint16_t ks = Load16(p);
  if (ks == kExternal || Load16(p + 2) != value.size() ||
      l->prefix_len + ks + value.size() > kLeafInlineMax) {
    return false;
  }
  if (!value.empty()) std::memcpy(p + 4 + ks, value.data(), value.size());
  return true;
}

// ---- Inner separators ----

size_t SepEntrySize(const char* p) {
  uint16_t ks = Load16(p);
  return ks == kExternal ? 2 + sizeof(Blob*) : 2 + ks;
}

size_t SepEncodedSize(std::string_view sep) {
  return sep.size() <= kInnerInlineMax ? 2 + sep.size() : 2 + sizeof(Blob*);
}

std::string_view SepKey(const char* p) {
  uint16_t ks = Load16(p);
  if (ks == kExternal) return LoadBlob(p + 2)->key();
  return {p + 2, ks};
}

std::string_view InnerSep(const Inner* n, int i) {
  return SepKey(n->data + n->slots[i]);
}

void RebuildInnerHints(Inner* n) {
  int seps = n->count - 1;
  if (seps <= 0) {
    n->prefix_len = 0;
    return;
  }
  std::string_view first = InnerSep(n, 0), last = InnerSep(n, seps - 1);
  size_t len = 0, limit = std::min({first.size(), last.size(), kHintPrefixMax});
  while (len < limit && first[len] == last[len]) ++len;
  if (len > 0) std::memcpy(n->prefix, first.data(), len);
  n->prefix_len = static_cast<uint8_t>(len);
  for (int i = 0; i < seps; ++i) n->hints[i] = HintOf(InnerSep(n, i), len);
}

// The child whose range holds `key`: the number of separators <= key.
int ChildIndex(const Inner* n, std::string_view key) {
  const int seps = n->count - 1;
  const size_t p = n->prefix_len;
  int c = CompareBytes(key.data(), n->prefix, std::min(p, key.size()));
  if (c < 0 || (c == 0 && key.size() < p)) return 0;  // below every separator
  if (c > 0) return seps;                             // above every one
  const uint32_t h = HintOf(key, p);
  const int lo = HintLowerBound<kInnerChildren - 1>(n->hints, seps, h);
  if (lo == seps || n->hints[lo] != h) return lo;
  if (lo + 1 == seps || n->hints[lo + 1] != h) {
    return InnerSep(n, lo) <= key ? lo + 1 : lo;
  }
  const int end = HintUpperBound<kInnerChildren - 1>(n->hints, seps, h);
  // Separators in [lo, end) carry hint h: count those <= key.
  int a = lo, b = end;
  while (a < b) {
    int mid = (a + b) / 2;
    if (InnerSep(n, mid) <= key) {
      a = mid + 1;
    } else {
      b = mid;
    }
  }
  return a;
}

// Writes `sep` at `p` (a Blob when it is long).
void EncodeSep(char* p, std::string_view sep) {
  if (sep.size() <= kInnerInlineMax) {
    Store16(p, static_cast<uint16_t>(sep.size()));
    if (!sep.empty()) std::memcpy(p + 2, sep.data(), sep.size());
  } else {
    Store16(p, kExternal);
    StoreBlob(p + 2, NewBlob(sep, {}));
  }
}

// Inserts separator `sep` at index `idx` and `right` as child idx + 1, when
// they fit; false otherwise.
bool InnerInsertAt(Inner* n, int idx, std::string_view sep, Node* right) {
  size_t size = SepEncodedSize(sep);
  if (n->count == kInnerChildren || n->used + size > kInnerData) return false;
  int seps = n->count - 1;
  const bool rebuild = seps <= 0 || sep.size() < n->prefix_len ||
                       CompareBytes(sep.data(), n->prefix, n->prefix_len) != 0;
  uint16_t off = idx < seps ? n->slots[idx] : n->used;
  std::memmove(n->data + off + size, n->data + off, n->used - off);
  EncodeSep(n->data + off, sep);
  for (int j = seps; j > idx; --j) {
    n->slots[j] = static_cast<uint16_t>(n->slots[j - 1] + size);
    n->hints[j] = n->hints[j - 1];
  }
  n->slots[idx] = off;
  for (int j = n->count; j > idx + 1; --j) n->children[j] = n->children[j - 1];
  n->children[idx + 1] = right;
  ++n->count;
  n->used = static_cast<uint16_t>(n->used + size);
  if (rebuild) {
    RebuildInnerHints(n);
  } else {
    n->hints[idx] = HintOf(sep, n->prefix_len);
  }
  return true;
}

// Removes separator `s` (releasing its blob).
void InnerEraseSep(Inner* n, int s) {
  char* p = n->data + n->slots[s];
  size_t size = SepEntrySize(p);
  if (Load16(p) == kExternal) UnrefBlob(LoadBlob(p + 2));
  size_t off = n->slots[s];
  std::memmove(p, p + size, n->used - off - size);
  int seps = n->count - 1;
  for (int j = s; j + 1 < seps; ++j) {
    n->slots[j] = static_cast<uint16_t>(n->slots[j + 1] - size);
    n->hints[j] = n->hints[j + 1];
  }
  n->used = static_cast<uint16_t>(n->used - size);
}

// ---- Node lifetime ----

void Unref(Node* n);

void Destroy(Node* n) {
  if (n->leaf) {
    Leaf* l = static_cast<Leaf*>(n);
    for (int i = 0; i < l->count; ++i) {
      const char* p = LeafEntry(l, i);
      if (Load16(p) == kExternal) UnrefBlob(LoadBlob(p + 4));
    }
    delete l;
    return;
  }
  Inner* in = static_cast<Inner*>(n);
  for (int i = 0; i + 1 < in->count; ++i) {
    const char* p = in->data + in->slots[i];
    if (Load16(p) == kExternal) UnrefBlob(LoadBlob(p + 2));
  }
  for (int i = 0; i < in->count; ++i) Unref(in->children[i]);
  delete in;
}

void Ref(Node* n) { n->refs.fetch_add(1, std::memory_order_relaxed); }

void Unref(Node* n) {
  if (n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy(n);
}

Node* Clone(const Node* n) {
  if (n->leaf) {
    const Leaf* src = static_cast<const Leaf*>(n);
    Leaf* l = new Leaf;
    l->count = src->count;
    l->used = src->used;
    l->prefix_len = src->prefix_len;
    std::memcpy(l->prefix, src->prefix, src->prefix_len);
    std::memcpy(l->hints, src->hints, sizeof(uint32_t) * src->count);
    std::memcpy(l->slots, src->slots, sizeof(uint16_t) * src->count);
    std::memcpy(l->data, src->data, src->used);
    for (int i = 0; i < l->count; ++i) {
      const char* p = LeafEntry(l, i);
      if (Load16(p) == kExternal) RefBlob(LoadBlob(p + 4));
    }
    return l;
  }
  const Inner* src = static_cast<const Inner*>(n);
  Inner* in = new Inner;
  in->count = src->count;
  in->used = src->used;
  in->prefix_len = src->prefix_len;
  std::memcpy(in->prefix, src->prefix, src->prefix_len);
  if (src->count > 1) {
    std::memcpy(in->slots, src->slots, sizeof(uint16_t) * (src->count - 1));
    std::memcpy(in->hints, src->hints, sizeof(uint32_t) * (src->count - 1));
  }
  std::memcpy(in->children, src->children, sizeof(Node*) * src->count);
  std::memcpy(in->data, src->data, src->used);
  for (int i = 0; i + 1 < in->count; ++i) {
    const char* p = in->data + in->slots[i];
    if (Load16(p) == kExternal) RefBlob(LoadBlob(p + 2));
  }
  for (int i = 0; i < in->count; ++i) Ref(in->children[i]);
  return in;
}

// Makes `*slot` a node that only this path reaches, copying it when it is
// shared. The caller must already own the path down to `slot` exclusively.
Node* MakeExclusive(Node** slot) {
  Node* n = *slot;
  // Acquire pairs with the release of the last other holder's Unref, so its
  // earlier reads of this node happen before our writes.
  if (n->refs.load(std::memory_order_acquire) == 1) return n;
  Node* copy = Clone(n);
  Unref(n);
  *slot = copy;
  return copy;
}

// The shortest key s with left < s <= right. Requires: left < right.
std::string Separator(std::string_view left, std::string_view right) {
  size_t common = 0;
  size_t limit = std::min(left.size(), right.size());
  while (common < limit && left[common] == right[common]) ++common;
  return std::string(right.substr(0, common + 1));
}

// Splits the full leaf `l` into itself and a new right leaf, inserting the
// item at `pos`; sets the separator between them.
Leaf* SplitLeaf(Leaf* l, int pos, std::string_view key, std::string_view value,
                std::string* sep) {
  Run run;
  run.AddLeaf(l, 0, pos);
  if (LeafInline(key, value)) {
    run.AddItem(key, value);
  } else {
    run.AddBlob(NewBlob(key, value));
  }
  run.AddLeaf(l, pos, l->count);
  // Halve the bytes the items take once stripped; both halves then have
  // room, since an item is at most a quarter of a leaf.
  const size_t strip = run.CommonPrefix();
  const size_t total = run.LeafBytes(0, run.n, strip);
  int mid = run.n - 1;
  for (int i = 1; i < run.n; ++i) {
    if (2 * run.LeafBytes(0, i, strip) >= total) {
      mid = i;
      break;
    }
  }
  mid = std::clamp(mid, 1, run.n - 1);
  auto fits = [&](int from, int to) {
    return to - from <= kLeafSlots &&
           run.LeafBytes(from, to, run.CommonPrefixOf(from, to)) <= kLeafData;
  };
  if (!fits(0, mid) || !fits(mid, run.n)) {
    // Only a key outside the leaf's prefix can make a half too large once
    // the halves strip less; such a key is the first or the last, and
    // alone on its side, the others keep the prefix they had.
    mid = pos == 0 ? 1 : run.n - 1;
    assert(fits(0, mid) && fits(mid, run.n));
  }
  Leaf* r = new Leaf;
  run.LayOut(l, 0, mid);
  run.LayOut(r, mid, run.n);
  *sep = Separator(run.Key(mid - 1), run.Key(mid));
  return r;
}

// How many more bytes than `l`'s prefix every key of items [from, to) of
// `l` shares (and `rest`, the key of an item to join them, past the
// prefix, when given), within the cap on prefixes.
size_t ExtraPrefix(const Leaf* l, int from, int to,
                   const std::string_view* rest) {
  const std::string_view first = LeafSuffix(l, from),
                         last = LeafSuffix(l, to - 1);
  size_t limit =
      std::min({kHintPrefixMax - l->prefix_len, first.size(), last.size()});
  if (rest != nullptr) limit = std::min(limit, rest->size());
  size_t len = 0;
  while (len < limit && first[len] == last[len] &&
         (rest == nullptr || (*rest)[len] == first[len])) {
    ++len;
  }
  return len;
}

// Writes items [from, to) of `src` to `dst->data` from offset 0 on, their
// keys stripped of `extra` more bytes than `src` strips, and sets `dst`'s
// slots, hints, count, used and prefix. `dst` may be `src` (the items are
// then assembled aside first). An out-of-line item moves with its blob
// reference.
void MoveItems(const Leaf* src, int from, int to, size_t extra, Leaf* dst) {
  // The longer prefix: the leaf's and the next bytes of the first key.
  const size_t prefix_len = src->prefix_len + extra;
  char prefix[kHintPrefixMax];
  std::memcpy(prefix, src->prefix, src->prefix_len);
  if (extra > 0) {
    std::memcpy(prefix + src->prefix_len, LeafSuffix(src, from).data(), extra);
  }
  if (extra == 0 && dst != src) {
    std::memcpy(dst->hints, src->hints + from, sizeof(uint32_t) * (to - from));
  }
  char packed[kLeafData];
  char* out = dst == src ? packed : dst->data;
  uint16_t slots[kLeafSlots];
  size_t off = 0;
  for (int i = from; i < to; ++i) {
    const char* p = LeafEntry(src, i);
    char* q = out + off;
    const uint16_t ks = Load16(p);
    size_t size;
    if (ks == kExternal || extra == 0) {
      size = LeafEntrySize(p);
      std::memcpy(q, p, size);
    } else {
      const uint16_t vs = Load16(p + 2);
      Store16(q, static_cast<uint16_t>(ks - extra));
      Store16(q + 2, vs);
      std::memcpy(q + 4, p + 4 + extra, ks - extra + size_t{vs});
      size = 4 + ks - extra + vs;
    }
    slots[i - from] = static_cast<uint16_t>(off);
    off += size;
  }
  // From here on `src` may be overwritten.
  if (dst == src) std::memcpy(dst->data, packed, off);
  std::memcpy(dst->slots, slots, sizeof(uint16_t) * (to - from));
  std::memcpy(dst->prefix, prefix, prefix_len);
  dst->prefix_len = static_cast<uint8_t>(prefix_len);
  dst->count = static_cast<uint16_t>(to - from);
  dst->used = static_cast<uint16_t>(off);
  if (extra > 0) {
    for (int i = 0; i < dst->count; ++i)
      dst->hints[i] = HintOf(LeafSuffix(dst, i), 0);
  }
}

// Splits the full leaf `l` into itself and a new right leaf, inserting the
// item at `pos`, and sets the separator between them, as SplitLeaf does but
// cheaper: the items are moved once, as they are stored, and the left half
// keeps them in place unless its keys share a longer prefix than the leaf
// did. Null, having changed nothing, when the item is out of line or
// outside the leaf's prefix, or would not fit the half it belongs to.
Leaf* SplitLeafInPlace(Leaf* l, int pos, std::string_view key,
                       std::string_view value, std::string* sep) {
  const int n = l->count;
  if (n < 2 || !LeafInline(key, value) || !SharesPrefix(l, key)) {
    return nullptr;
  }
  size_t sizes[kLeafSlots];
  size_t total = 0;
  for (int i = 0; i < n; ++i) {
    sizes[i] = LeafEntrySize(LeafEntry(l, i));
    total += sizes[i];
  }
  // The first `mid` items, about half the bytes, stay.
  int mid = 1;
  size_t left_bytes = sizes[0];
  while (mid < n - 1 && 2 * (left_bytes + sizes[mid]) <= total) {
    left_bytes += sizes[mid++];
  }
  // Sizes at the leaf's prefix: a half that strips more only shrinks.
  const size_t size = LeafEncodedSize(key, value, l->prefix_len);
  const bool goes_left = pos < mid;
  const size_t half_bytes = goes_left ? left_bytes : total - left_bytes;
  const int half_count = goes_left ? mid : n - mid;
  if (half_bytes + size > kLeafData || half_count + 1 > kLeafSlots) {
    return nullptr;
  }
  // Each half strips what its keys (the new one included) share.
  const std::string_view rest = key.substr(l->prefix_len);
  const size_t extra_left = ExtraPrefix(l, 0, mid, goes_left ? &rest : nullptr);
  const size_t extra_right =
      ExtraPrefix(l, mid, n, goes_left ? nullptr : &rest);
  Leaf* r = new Leaf;
  MoveItems(l, mid, n, extra_right, r);
  if (extra_left > 0) {
    MoveItems(l, 0, mid, extra_left, l);
  } else {
    // The moved items' bytes stay behind as holes until the next compaction.
    l->count = static_cast<uint16_t>(mid);
  }
  const bool inserted = goes_left ? LeafInsertAt(l, pos, key, value)
                                  : LeafInsertAt(r, pos - mid, key, value);
  assert(inserted);
  (void)inserted;
  char last[kHintPrefixMax + kLeafInlineMax];
  char first[kHintPrefixMax + kLeafInlineMax];
  *sep =
      Separator(LeafKeyInto(l, l->count - 1, last), LeafKeyInto(r, 0, first));
  return r;
}

// Splits the full inner node `n` while inserting separator `sep` at `idx`
// with child `right` after it. `n` keeps the left part; the new node gets the
// right part; the separator between them moves up into `*up`.
Inner* SplitInner(Inner* n, int idx, std::string_view sep, Node* right,
                  std::string* up) {
  // Gather every separator entry (the new one encoded on the side) and child
  // in order, then lay them out again over the two nodes.
  char old_data[kInnerData];
  std::memcpy(old_data, n->data, n->used);
  char new_entry[2 + kInnerInlineMax];
  EncodeSep(new_entry, sep);
  int old_seps = n->count - 1;
  int seps = old_seps + 1;
  const char* entries[kInnerChildren];
  Node* kids[kInnerChildren + 1];
  for (int i = 0, j = 0; i < seps; ++i) {
    entries[i] = i == idx ? new_entry : old_data + n->slots[j++];
  }
  for (int i = 0, j = 0; i <= seps; ++i) {
    kids[i] = i == idx + 1 ? right : n->children[j++];
  }
  size_t total = 0;
  for (int i = 0; i < seps; ++i) total += SepEntrySize(entries[i]);
  // Separator u goes up: children [0, u] stay left, (u, seps] go right.
  int u = seps - 1;
  size_t acc = 0;
  for (int i = 0; i < seps; ++i) {
    acc += SepEntrySize(entries[i]);
    if (2 * acc >= total) {
      u = i;
      break;
    }
  }
  // Keep at least two children on each side when there are enough.
  if (seps >= 3) u = std::clamp(u, 1, seps - 2);
  auto lay_out = [&](Inner* dst, int first_sep, int last_sep, int first_kid,
                     int last_kid) {
    dst->used = 0;
    int k = 0;
    for (int i = first_sep; i < last_sep; ++i, ++k) {
      size_t size = SepEntrySize(entries[i]);
      std::memcpy(dst->data + dst->used, entries[i], size);
      dst->slots[k] = dst->used;
      dst->used = static_cast<uint16_t>(dst->used + size);
    }
    k = 0;
    for (int i = first_kid; i < last_kid; ++i, ++k) dst->children[k] = kids[i];
    dst->count = static_cast<uint16_t>(last_kid - first_kid);
    RebuildInnerHints(dst);
  };
  Inner* r = new Inner;
  lay_out(r, u + 1, seps, u + 1, seps + 1);
  *up = std::string(SepKey(entries[u]));
  if (Load16(entries[u]) == kExternal) UnrefBlob(LoadBlob(entries[u] + 2));
  lay_out(n, 0, u, 0, u + 1);
  return r;
}

// Replaces separator `s` of `n` by `sep`, keeping the children.
// Requires: the new separator fits (checked by the caller).
void InnerReplaceSep(Inner* n, int s, std::string_view sep) {
  Node* right = n->children[s + 1];
  InnerEraseSep(n, s);
  for (int j = s + 1; j + 1 < n->count; ++j)
    n->children[j] = n->children[j + 1];
  --n->count;
  bool inserted = InnerInsertAt(n, s, sep, right);
  assert(inserted);
  (void)inserted;
}

}  // namespace

// The value an insertion stores: given, or folded from the value the key
// holds (PersistentMap::UpsertFolded).
struct NewValue {
  std::string_view value;
  PersistentMap::Fold fold = nullptr;
  void* context = nullptr;
  std::string* out = nullptr;
  bool refused = false;  // the fold answered false; nothing was changed
  // An overflowing leaf spreads over a sibling (LeafSplit::kSpread) rather
  // than splitting in halves.
  bool spread = true;
};

namespace {

// Sets the item of `key` in leaf `l`, `*pos` being where it belongs. False
// when the leaf has no room; an equal key it held is then gone and
// `nv->value` is the value to insert elsewhere. A refused fold counts as
// done.
bool LeafUpsert(Leaf* l, std::string_view key, NewValue* nv, int* pos) {
  // A new item goes to the end of the data block: fetch that line while
  // the search runs.
  __builtin_prefetch(l->data + l->used, 1);
  bool found;
  *pos = LeafLowerBound(l, key, &found);
  if (nv->fold != nullptr) {
    std::optional<std::string_view> existing;
    if (found) existing = EntryValue(LeafEntry(l, *pos));
    if (!nv->fold(nv->context, existing, nv->out)) {
      nv->refused = true;
      return true;
    }
    nv->value = *nv->out;
  }
  if (found) {
    if (LeafOverwrite(l, *pos, nv->value)) return true;
    LeafEraseAt(l, *pos);
  }
  return LeafInsertAt(l, *pos, key, nv->value);
}

// Two leaves whose items (with the new one) would fill at most this many
// leaves share them out again; fuller ones spread over three. Measured on
// posting-shaped rows in random order, with 128 slots and whole keys in
// leaves: 1.5 gives 72, 1.75 gives 68.4, 1.9 gives 66.2 and 2.0 gives 66.8
// bytes per row, against 77 for plain splits.
constexpr double kSpreadOverTwoMax = 1.9;

// How full `bytes` of items in `count` slots make a leaf, in leaves: the
// tighter of the two limits.
double LeafLoad(size_t bytes, size_t count) {
  return std::max(static_cast<double>(bytes) / kLeafData,
                  static_cast<double>(count) / kLeafSlots);
}

// Makes room for an item that does not fit in the full leaf child `idx` of
// `in` by spreading the leaf and a sibling leaf over two leaves again (when
// the sibling has room to spare) or over three, the new one placed after
// them; `in` gets the new separators in place. Index keys arrive in random
// order, so a plain split leaves two half-full leaves and the tree settles
// near 69% full; spreading over a sibling first keeps leaves about a
// sixth fuller, at the cost of touching the sibling. Returns false, having
// changed nothing, when it does not apply (no sibling leaf, no room in `in`,
// an out-of-line item); the caller then splits the leaf.
// Requires: `in` is exclusive; the leaf at `idx` is exclusive, did not take
// the item, and `pos` is where the item belongs in it.
__attribute__((noinline)) bool SpreadOverSibling(Inner* in, int idx, int pos,
                                                 std::string_view key,
                                                 std::string_view value) {
  if (in->count < 2 || !LeafInline(key, value)) return false;
  // The sibling with fewer items' bytes, when there are two.
  int a = idx + 1 < in->count ? idx : idx - 1;  // the left one of two
  if (idx > 0 && idx + 1 < in->count && in->children[idx - 1]->leaf &&
      in->children[idx + 1]->leaf &&
      static_cast<const Leaf*>(in->children[idx - 1])->used <
          static_cast<const Leaf*>(in->children[idx + 1])->used) {
    a = idx - 1;
  }
  const int b = a + 1;
  if (!in->children[a]->leaf || !in->children[b]->leaf) return false;
  Leaf* left = static_cast<Leaf*>(MakeExclusive(&in->children[a]));
  Leaf* right = static_cast<Leaf*>(MakeExclusive(&in->children[b]));
  // Every item of both leaves and the new one, in key order, copied aside
  // with whole keys.
  Run run;
  if (idx == a) {
    run.AddLeaf(left, 0, pos);
    run.AddItem(key, value);
    run.AddLeaf(left, pos, left->count);
    run.AddLeaf(right, 0, right->count);
  } else {
    run.AddLeaf(left, 0, left->count);
    run.AddLeaf(right, 0, pos);
    run.AddItem(key, value);
    run.AddLeaf(right, pos, right->count);
  }
  const int n = run.n;
  if (n < 3) return false;

  // Cut the run into `parts` leaves of about equal load: by bytes, or by
  // count where the slots run out first. Sizes are counted with the prefix
  // every part strips at least.
  const size_t strip = run.CommonPrefix();
  const size_t used = run.LeafBytes(0, n, strip);
  const int parts = LeafLoad(used, n) <= kSpreadOverTwoMax ? 2 : 3;
  const bool by_count = static_cast<double>(n) / kLeafSlots >
                        static_cast<double>(used) / kLeafData;
  int cut[4] = {0, 0, 0, n};
  cut[parts] = n;
  size_t acc = 0;  // stripped bytes of items [0, i)
  for (int j = 1, i = 0; j < parts; ++j) {
    if (by_count) {
      i = n * j / parts;
    } else {
      const size_t target = used * j / parts;
      while (i < n) {
        const size_t next = acc + run.LeafBytes(i, i + 1, strip);
        if (next > target) break;
        acc = next;
        ++i;
      }
    }
    const int c = std::clamp(i, cut[j - 1] + 1, n - (parts - j));
    if (c != i) {
      acc = run.LeafBytes(0, c, strip);
      i = c;
    }
    cut[j] = c;
  }
  for (int j = 0; j < parts; ++j) {
    if (cut[j + 1] - cut[j] > kLeafSlots ||
        run.LeafBytes(cut[j], cut[j + 1],
                      run.CommonPrefixOf(cut[j], cut[j + 1])) > kLeafData) {
      return false;
    }
  }
  std::string sep1(Separator(run.Key(cut[1] - 1), run.Key(cut[1])));
  std::string sep2;
  size_t sep_bytes = SepEncodedSize(sep1);
  if (parts == 3) {
    if (in->count == kInnerChildren) return false;
    sep2 = Separator(run.Key(cut[2] - 1), run.Key(cut[2]));
    sep_bytes += SepEncodedSize(sep2);
  }
  if (in->used - SepEntrySize(in->data + in->slots[a]) + sep_bytes >
      kInnerData) {
    return false;
  }
  // Nothing can fail from here on. The items move: their blobs keep their
  // references.
  run.LayOut(left, cut[0], cut[1]);
  run.LayOut(right, cut[1], cut[2]);
  InnerReplaceSep(in, a, sep1);
  if (parts == 3) {
    Leaf* extra = new Leaf;
    run.LayOut(extra, cut[2], cut[3]);
    bool inserted = InnerInsertAt(in, b, sep2, extra);
    assert(inserted);
    (void)inserted;
  }
  return true;
}

// Inserts into the subtree at `*slot`. Returns true when that node split:
// `*sep` and `*right` then describe the new right sibling.
bool InsertRec(Node** slot, std::string_view key, NewValue* nv,
               std::string* sep, Node** right) {
  Node* n = MakeExclusive(slot);
  if (n->leaf) {
    Leaf* l = static_cast<Leaf*>(n);
    int pos;
    if (LeafUpsert(l, key, nv, &pos)) return false;
    *right =
        nv->spread ? nullptr : SplitLeafInPlace(l, pos, key, nv->value, sep);
    if (*right == nullptr) *right = SplitLeaf(l, pos, key, nv->value, sep);
    return true;
  }
  Inner* in = static_cast<Inner*>(n);
  int idx = ChildIndex(in, key);
  PrefetchNode(in->children[idx]);
  std::string child_sep;
  Node* child_right;
  if (in->children[idx]->leaf) {
    Leaf* l = static_cast<Leaf*>(MakeExclusive(&in->children[idx]));
    int pos;
    if (LeafUpsert(l, key, nv, &pos)) return false;
    if (nv->spread) {
      if (SpreadOverSibling(in, idx, pos, key, nv->value)) return false;
      child_right = nullptr;
    } else {
      child_right = SplitLeafInPlace(l, pos, key, nv->value, &child_sep);
    }
    if (child_right == nullptr) {
      child_right = SplitLeaf(l, pos, key, nv->value, &child_sep);
    }
  } else if (!InsertRec(&in->children[idx], key, nv, &child_sep,
                        &child_right)) {
    return false;
  }
  if (InnerInsertAt(in, idx, child_sep, child_right)) return false;
  *right = SplitInner(in, idx, child_sep, child_right, sep);
  return true;
}

// Erases `key`, which the subtree at `*slot` holds. Returns true when the
// node became empty (the caller removes it). An inner node left with one
// child is replaced by that child.
bool EraseRec(Node** slot, std::string_view key) {
  Node* n = MakeExclusive(slot);
  if (n->leaf) {
    Leaf* l = static_cast<Leaf*>(n);
    bool found;
    int pos = LeafLowerBound(l, key, &found);
    if (found) LeafEraseAt(l, pos);
    return l->count == 0;
  }
  Inner* in = static_cast<Inner*>(n);
  int idx = ChildIndex(in, key);
  PrefetchNode(in->children[idx]);
  if (!EraseRec(&in->children[idx], key)) return false;
  Unref(in->children[idx]);
  if (in->count > 1) InnerEraseSep(in, idx > 0 ? idx - 1 : 0);
  for (int j = idx; j + 1 < in->count; ++j)
    in->children[j] = in->children[j + 1];
  --in->count;
  if (in->count == 0) return true;
  if (in->count == 1) {
    *slot = in->children[0];
    in->count = 0;  // the only child moved to the parent
    delete in;
  }
  return false;
}

// Asks for the leaf's slots and its data block from byte `from` on.
void PrefetchLeaf(const Leaf* l, size_t from) {
  const char* slots = reinterpret_cast<const char*>(l->slots);
  __builtin_prefetch(slots);
  __builtin_prefetch(slots + 64);
  for (size_t off = from & ~size_t{63}; off < l->used; off += 64) {
    __builtin_prefetch(l->data + off);
  }
}

const Node* FindLeafNode(const Node* n, std::string_view key) {
  while (!n->leaf) {
    const Inner* in = static_cast<const Inner*>(n);
    n = in->children[ChildIndex(in, key)];
    PrefetchNode(n);
  }
  return n;
}

}  // namespace
}  // namespace internal

using internal::Inner;
using internal::Leaf;
using internal::Node;

bool PersistentMap::ReleaseUnusedMemory() {
  return internal::NodePool::ReleaseIfUnused();
}

size_t PersistentMap::AllocatedBytes() {
  return internal::allocated_bytes.load(std::memory_order_relaxed);
}

PersistentMap::PersistentMap(const PersistentMap& other)
    : root_(other.root_), split_(other.split_) {
  if (root_ != nullptr) internal::Ref(root_);
}

PersistentMap& PersistentMap::operator=(const PersistentMap& other) {
  if (other.root_ != nullptr) internal::Ref(other.root_);
  if (root_ != nullptr) internal::Unref(root_);
  root_ = other.root_;
  split_ = other.split_;
  return *this;
}

PersistentMap& PersistentMap::operator=(PersistentMap&& other) noexcept {
  if (this != &other) {
    if (root_ != nullptr) internal::Unref(root_);
    root_ = other.root_;
    split_ = other.split_;
    other.root_ = nullptr;
  }
  return *this;
}

PersistentMap::~PersistentMap() {
  if (root_ != nullptr) internal::Unref(root_);
}

std::optional<std::string_view> PersistentMap::Lookup(
    std::string_view key) const {
  if (root_ == nullptr) return std::nullopt;
  const Leaf* l = static_cast<const Leaf*>(internal::FindLeafNode(root_, key));
  bool found;
  int pos = internal::LeafLowerBound(l, key, &found);
  if (!found) return std::nullopt;
  return internal::EntryValue(internal::LeafEntry(l, pos));
}

void PersistentMap::Insert(std::string_view key, internal::NewValue* nv) {
  if (root_ == nullptr) {
    if (nv->fold != nullptr) {
      if (!nv->fold(nv->context, std::nullopt, nv->out)) {
        nv->refused = true;
        return;
      }
      nv->value = *nv->out;
    }
    Leaf* l = new Leaf;
    bool inserted = internal::LeafInsertAt(l, 0, key, nv->value);
    assert(inserted);
    (void)inserted;
    root_ = l;
    return;
  }
  std::string sep;
  Node* right;
  if (internal::InsertRec(&root_, key, nv, &sep, &right)) {
    Inner* top = new Inner;
    top->count = 1;
    top->children[0] = root_;
    bool inserted = internal::InnerInsertAt(top, 0, sep, right);
    assert(inserted);
    (void)inserted;
    root_ = top;
  }
}

void PersistentMap::Upsert(std::string_view key, std::string_view value) {
  internal::NewValue nv;
  nv.value = value;
  nv.spread = split_ == LeafSplit::kSpread;
  Insert(key, &nv);
}

bool PersistentMap::UpsertFolded(std::string_view key, Fold fold, void* context,
                                 std::string* out) {
  internal::NewValue nv;
  nv.spread = split_ == LeafSplit::kSpread;
  nv.fold = fold;
  nv.context = context;
  nv.out = out;
  Insert(key, &nv);
  return !nv.refused;
}

void PersistentMap::Erase(std::string_view key) {
  if (!Lookup(key).has_value()) return;
  if (internal::EraseRec(&root_, key)) {
    internal::Unref(root_);
    root_ = nullptr;
  }
}

PersistentMap::Cursor::Cursor(PersistentMap version)
    : version_(std::move(version)) {
  path_.reserve(8);
}

void PersistentMap::Cursor::Seek(std::string_view key) {
  path_.clear();
  leaf_ = nullptr;
  const Node* n = version_.root_;
  if (n == nullptr) return;
  while (!n->leaf) {
    const Inner* in = static_cast<const Inner*>(n);
    int idx = internal::ChildIndex(in, key);
    path_.push_back({in, idx});
    n = in->children[idx];
    internal::PrefetchNode(n);
  }
  leaf_ = static_cast<const Leaf*>(n);
  bool found;
  slot_ = internal::LeafLowerBound(leaf_, key, &found);
  if (slot_ >= leaf_->count) {
    NextLeaf();
  } else {
    EnterLeaf();
  }
}

void PersistentMap::Cursor::Next() {
  assert(Valid());
  if (++slot_ >= leaf_->count) {
    NextLeaf();
  } else {
    Load();
  }
}

int PersistentMap::Cursor::RemainingInLeaf() const {
  return leaf_->count - slot_ - 1;
}

std::string_view PersistentMap::Cursor::LeafLastKey() const {
  const char* p = internal::LeafEntry(leaf_, leaf_->count - 1);
  const uint16_t ks = internal::Load16(p);
  if (ks == internal::kExternal) return internal::LoadBlob(p + 4)->key();
  const size_t len = leaf_->prefix_len + size_t{ks};
  if (len > kSmallKeyBytes) {
    last_big_.resize(kKeyBytes);
    return internal::LeafKeyInto(leaf_, leaf_->count - 1, last_big_.data());
  }
  // Fixed-size copies, as in Load: the prefix array and a short key stay
  // inside the leaf, and both fit the small buffer.
  std::memcpy(last_small_, leaf_->prefix, 32);
  const char* leaf_end =
      reinterpret_cast<const char*>(leaf_) + internal::kLeafBytes;
  if (ks <= 32 && p + 4 + 32 <= leaf_end) {
    std::memcpy(last_small_ + leaf_->prefix_len, p + 4, 32);
  } else {
    std::memcpy(last_small_ + leaf_->prefix_len, p + 4, ks);
  }
  return {last_small_, len};
}

void PersistentMap::Cursor::Release() {
  path_.clear();
  leaf_ = nullptr;
  key_ = value_ = {};
  version_ = PersistentMap();
}

void PersistentMap::Cursor::Load() {
  const char* p = internal::LeafEntry(leaf_, slot_);
  const uint16_t ks = internal::Load16(p);
  if (ks == internal::kExternal) {
    key_ = internal::LoadBlob(p + 4)->key();
  } else {
    const size_t len = leaf_->prefix_len + size_t{ks};
    if (len > buf_size_) {
      big_.resize(kKeyBytes);
      buf_ = big_.data();
      buf_size_ = kKeyBytes;
      // The prefix array is followed by the hints inside the leaf, and the
      // buffer holds 64 bytes at least: one fixed-size copy.
      std::memcpy(buf_, leaf_->prefix, 32);
    }
    // The prefix is in place since EnterLeaf. Short suffixes are copied as
    // one fixed 32-byte block when that stays inside the leaf: cheaper than
    // a memcpy of variable length, once per row of a scan.
    char* dst = buf_ + leaf_->prefix_len;
    const char* src = p + 4;
    const char* leaf_end =
        reinterpret_cast<const char*>(leaf_) + internal::kLeafBytes;
    if (ks <= 32 && size_t{leaf_->prefix_len} + 32 <= buf_size_ &&
        src + 32 <= leaf_end) {
      std::memcpy(dst, src, 32);
    } else {
      std::memcpy(dst, src, ks);
    }
    key_ = {buf_, len};
  }
  value_ = internal::EntryValue(p);
}

void PersistentMap::Cursor::EnterLeaf() {
  // The prefix array is followed by the hints inside the leaf, and the
  // buffer holds 64 bytes at least: one fixed-size copy.
  std::memcpy(buf_, leaf_->prefix, 32);
  // A walk reads the rest of this leaf and then the next one; leaves are
  // allocated apart, so ask for both now rather than miss line by line.
  internal::PrefetchLeaf(leaf_, 0);
  if (!path_.empty()) {
    const Level& top = path_.back();
    if (top.child + 1 < top.node->count) {
      // Reading the sibling's header would stall on it; prefetch it blind.
      const char* next =
          reinterpret_cast<const char*>(top.node->children[top.child + 1]);
      for (size_t off = 0; off < internal::kLeafBytes; off += 64) {
        __builtin_prefetch(next + off);
      }
    }
  }
  Load();
}

void PersistentMap::Cursor::DescendFirst(const Node* n) {
  while (!n->leaf) {
    const Inner* in = static_cast<const Inner*>(n);
    path_.push_back({in, 0});
    n = in->children[0];
  }
  leaf_ = static_cast<const Leaf*>(n);
  slot_ = 0;
}

void PersistentMap::Cursor::NextLeaf() {
  while (!path_.empty()) {
    Level& top = path_.back();
    if (top.child + 1 < top.node->count) {
      ++top.child;
      DescendFirst(top.node->children[top.child]);
      if (leaf_->count > 0) {
        EnterLeaf();
        return;
      }
      continue;
    }
    path_.pop_back();
  }
  leaf_ = nullptr;
  key_ = value_ = {};
}

}  // namespace trovix::index::store::layered
