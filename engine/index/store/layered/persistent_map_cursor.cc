// The cursor of the persistent map (PersistentMap::Cursor, declared in
// persistent_map.h with its contract: one thread at a time, the version it
// keeps alive, how long the views it returns live): an ascending walk over
// one version, which keeps the path from the root to its leaf and assembles
// each key from the leaf's prefix and the item's stored bytes.
#include "engine/index/store/layered/persistent_map.h"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "engine/index/store/layered/node.h"

namespace trovix::index::store::layered {
namespace internal {
namespace {

// Asks for the leaf's slots and its data block from byte `from` on.
void PrefetchLeaf(const Leaf* l, size_t from) {
  const char* slots = reinterpret_cast<const char*>(l->slots);
  __builtin_prefetch(slots);
  __builtin_prefetch(slots + 64);
  for (size_t off = from & ~size_t{63}; off < l->used; off += 64) {
    __builtin_prefetch(l->data + off);
  }
}

}  // namespace

static_assert(kHintPrefixMax + kLeafInlineMax <=
              PersistentMap::Cursor::kKeyBytes);
static_assert(kHintPrefixMax < 32);  // Cursor copies a prefix as 32 bytes

}  // namespace internal

using internal::Inner;
using internal::Leaf;
using internal::Node;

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
