// The node format of the persistent map (persistent_map.h): how a B+tree
// node lays out its items or separators in one block, how a key is found
// within a node, and the edits that change one node.
//
// A leaf (Leaf) holds up to kLeafSlots items in key order; an inner node
// (Inner) holds up to kInnerChildren children and the separators between
// them. Both strip the prefix their keys share and are searched through
// 4-byte key hints; an item or separator too large to share a node is kept
// out of line in a Blob. The functions here read or change one node and the
// blobs it lists: they know nothing of parents, versions or balance, which
// the tree (persistent_map.cc) keeps.
//
// Ownership: a node holds one reference to each blob it lists and an inner
// node one to each of its children; a node's memory comes from the node pool
// (node_pool.h) and goes back to it with the node's last reference (Unref).
// Views into a node live as long as the node does, unchanged.
//
// Threads: a node is read by any number of threads at once and changed only
// by the one thread that holds its only reference; reference counts are
// atomic, so nodes shared between versions may be released on any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "engine/index/store/layered/node_pool.h"

namespace trovix::index::store::layered::internal {

// Node layout. Leaves are one 4 KiB block (kLeafBytes): a header with key hints
// (below), a slot array of offsets in key order and a data block holding the
// items contiguously, so that a scan stays within one block for dozens of rows
// and a copy-on-write of a leaf is a couple of memcpy calls. Inner nodes
// hold up to kInnerChildren children and the separator keys between them,
// laid out the same way.
// With keys stored past the leaf's prefix, a posting row of the benchmark's
// shape takes roughly 26 bytes of a leaf's 3288 (a 10-byte key suffix, a
// 12-byte value, 4 bytes of lengths): 128 slots let bytes, not slots, run
// out first.
// (quotesearch peak RSS on 10^5 quotes: 96 slots 270 MB, 112 260.5, 120
// 258.2, 128 258.6, 144 264.5.)
constexpr int kLeafSlots = 128;
constexpr int kInnerChildren = 64;

// An item whose key and value together exceed this is kept out of line, so
// that any leaf split leaves both halves room for one more item.
constexpr size_t kLeafInlineMax = 896;
// A separator longer than this is kept out of line.
constexpr size_t kInnerInlineMax = 128;

// The length field of an out-of-line entry.
constexpr uint16_t kExternal = 0xFFFF;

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

Blob* NewBlob(std::string_view key, std::string_view value);

inline void RefBlob(Blob* b) {
  b->refs.fetch_add(1, std::memory_order_relaxed);
}

inline void UnrefBlob(Blob* b) {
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

// Item encoding: u16 key size, u16 value size, key, value; or kExternal, 0
// and a Blob pointer.
struct Leaf : LeafHead {
  static void* operator new(size_t) { return NodePool::Allocate(kLeafBytes); }
  static void operator delete(void* p) { NodePool::Free(p, kLeafBytes); }
  char data[kLeafData];
};
static_assert(sizeof(Leaf) <= kLeafBytes);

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

// memcmp that accepts the null data of an empty view.
inline int CompareBytes(const char* a, const char* b, size_t n) {
  return n == 0 ? 0 : std::memcmp(a, b, n);
}

inline uint16_t Load16(const char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void Store16(char* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline Blob* LoadBlob(const char* p) {
  Blob* b;
  std::memcpy(&b, p, sizeof(b));
  return b;
}
inline void StoreBlob(char* p, Blob* b) { std::memcpy(p, &b, sizeof(b)); }

// A descent reads a node's header and hints, then the line of the chosen
// child pointer (inner node) or of the candidate's slot (leaf), each read
// waiting on the one before: asking for all those lines at once, as soon as
// the node's address is known, turns the serial misses into one. That is
// the node's head, up to its data block.
constexpr size_t kPrefetchBytes = std::max(sizeof(LeafHead), sizeof(InnerHead));

inline void PrefetchNode(const Node* n) {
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

inline size_t LeafEntrySize(const char* p) {
  uint16_t ks = Load16(p);
  if (ks == kExternal) return 4 + sizeof(Blob*);
  return 4 + ks + Load16(p + 2);
}

inline bool LeafInline(std::string_view key, std::string_view value) {
  return key.size() + value.size() <= kLeafInlineMax;
}

// The encoded size of an item whose key begins with `prefix_len` bytes the
// leaf strips.
inline size_t LeafEncodedSize(std::string_view key, std::string_view value,
                              size_t prefix_len) {
  return LeafInline(key, value) ? 4 + key.size() - prefix_len + value.size()
                                : 4 + sizeof(Blob*);
}

// The whole key of an entry that stores it whole (an entry of the run that
// the tree lays out over leaves when it splits them).
inline std::string_view EntryKey(const char* p) {
  uint16_t ks = Load16(p);
  if (ks == kExternal) return LoadBlob(p + 4)->key();
  return {p + 4, ks};
}

// The key of a leaf entry past the leaf's `prefix_len` bytes.
std::string_view EntrySuffix(const char* p, size_t prefix_len);

inline std::string_view EntryValue(const char* p) {
  uint16_t ks = Load16(p);
  if (ks == kExternal) return LoadBlob(p + 4)->value();
  return {p + 4 + ks, Load16(p + 2)};
}

inline const char* LeafEntry(const Leaf* l, int i) {
  return l->data + l->slots[i];
}

inline std::string_view LeafSuffix(const Leaf* l, int i) {
  return EntrySuffix(LeafEntry(l, i), l->prefix_len);
}

// The whole key of item `i`: the blob's key, or the prefix and the stored
// bytes assembled in `buf` (kHintPrefixMax + kLeafInlineMax bytes).
std::string_view LeafKeyInto(const Leaf* l, int i, char* buf);

inline uint32_t HintOf(std::string_view key, size_t from) {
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

inline bool SharesPrefix(const Leaf* l, std::string_view key) {
  return key.size() >= l->prefix_len &&
         CompareBytes(key.data(), l->prefix, l->prefix_len) == 0;
}

// First slot whose key is >= key; `*found` says whether that key equals
// `key`.
int LeafLowerBound(const Leaf* l, std::string_view key, bool* found);

// Inserts the item at slot `pos` when it fits; false otherwise. The item's
// bytes go to the end of the data block and only the slot and hint arrays
// shift: an insertion into a leaf that is not in the cache touches a few
// lines instead of moving (and so fetching) half the leaf. Items removed or
// replaced leave holes that a compaction reclaims when the block is full.
// A key outside the leaf's prefix shortens the prefix first.
bool LeafInsertAt(Leaf* l, int pos, std::string_view key,
                  std::string_view value);

// Removes item `pos`, releasing its blob.
void LeafEraseAt(Leaf* l, int pos);

// Replaces the value at `pos` in place when the encoding keeps its size.
inline bool LeafOverwrite(Leaf* l, int pos, std::string_view value) {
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

inline size_t SepEntrySize(const char* p) {
  uint16_t ks = Load16(p);
  return ks == kExternal ? 2 + sizeof(Blob*) : 2 + ks;
}

inline size_t SepEncodedSize(std::string_view sep) {
  return sep.size() <= kInnerInlineMax ? 2 + sep.size() : 2 + sizeof(Blob*);
}

inline std::string_view SepKey(const char* p) {
  uint16_t ks = Load16(p);
  if (ks == kExternal) return LoadBlob(p + 2)->key();
  return {p + 2, ks};
}

inline std::string_view InnerSep(const Inner* n, int i) {
  return SepKey(n->data + n->slots[i]);
}

// Sets the prefix and the hints of `n` from its separators.
void RebuildInnerHints(Inner* n);

// The child whose range holds `key`: the number of separators <= key.
int ChildIndex(const Inner* n, std::string_view key);

// Writes `sep` at `p` (a Blob when it is long).
inline void EncodeSep(char* p, std::string_view sep) {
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
bool InnerInsertAt(Inner* n, int idx, std::string_view sep, Node* right);

// Removes separator `s` (releasing its blob).
void InnerEraseSep(Inner* n, int s);

// Replaces separator `s` of `n` by `sep`, keeping the children.
// Requires: the new separator fits (checked by the caller).
inline void InnerReplaceSep(Inner* n, int s, std::string_view sep) {
  Node* right = n->children[s + 1];
  InnerEraseSep(n, s);
  for (int j = s + 1; j + 1 < n->count; ++j)
    n->children[j] = n->children[j + 1];
  --n->count;
  bool inserted = InnerInsertAt(n, s, sep, right);
  assert(inserted);
  (void)inserted;
}

// ---- Node lifetime ----

// Adds a reference to `n`.
inline void Ref(Node* n) { n->refs.fetch_add(1, std::memory_order_relaxed); }

// Drops a reference to `n`; the last one frees it, releasing the blobs it
// lists and (an inner node) its children.
void Unref(Node* n);

// A copy of `n` with a count of 1, holding references of its own to the
// blobs and children `n` lists.
Node* Clone(const Node* n);

}  // namespace trovix::index::store::layered::internal
