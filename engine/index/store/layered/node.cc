// The node format: searches within a node and the edits that change one
// (node.h).
#include "engine/index/store/layered/node.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

namespace trovix::index::store::layered::internal {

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

std::string_view EntrySuffix(const char* p, size_t prefix_len) {
  uint16_t ks = Load16(p);
  if (ks == kExternal) return LoadBlob(p + 4)->key().substr(prefix_len);
  return {p + 4, ks};
}

std::string_view LeafKeyInto(const Leaf* l, int i, char* buf) {
  const char* p = LeafEntry(l, i);
  uint16_t ks = Load16(p);
  if (ks == kExternal) return LoadBlob(p + 4)->key();
  std::memcpy(buf, l->prefix, l->prefix_len);
  if (ks > 0) std::memcpy(buf + l->prefix_len, p + 4, ks);
  return {buf, l->prefix_len + size_t{ks}};
}

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

void LeafEraseAt(Leaf* l, int pos) {
  const char* p = LeafEntry(l, pos);
  if (Load16(p) == kExternal) UnrefBlob(LoadBlob(p + 4));
  const int after = l->count - pos - 1;
  std::memmove(l->slots + pos, l->slots + pos + 1, sizeof(uint16_t) * after);
  std::memmove(l->hints + pos, l->hints + pos + 1, sizeof(uint32_t) * after);
  --l->count;
  if (l->count == 0) l->used = 0;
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

namespace {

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

}  // namespace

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

}  // namespace trovix::index::store::layered::internal
