// The tree of the persistent map (persistent_map.h): lookup, insertion and
// erasure over nodes laid out as node.h says, copying the shared nodes on a
// changed path. The cursor is in persistent_map_cursor.cc.
#include "engine/index/store/layered/persistent_map.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <string>

#include "engine/index/store/layered/node.h"
#include "engine/index/store/layered/node_pool.h"

namespace trovix::index::store::layered {
namespace internal {
namespace {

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

}  // namespace trovix::index::store::layered
