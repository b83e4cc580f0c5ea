// The persistent ordered map behind the in-memory store: a copy-on-write
// B+tree over byte-string keys and values.
//
// A PersistentMap value is one version of the map. Copying it is O(1) (one
// atomic increment on the root) and the copy is an independent version:
// changing one copy never changes what another reads. Nodes are reference
// counted; a change modifies in place the nodes that only its own version
// reaches (reference count 1 along the whole path) and copies the first
// shared node and everything below it on the path, so an unshared version is
// updated like an ordinary B+tree and a snapshot costs nothing until the
// next change touches its nodes.
//
// Leaves hold their items contiguously in one 4 KiB block, searched through
// a small array of 4-byte key hints, so that a lookup reads a few adjacent
// cache lines of a leaf and a scan stays within one block for dozens of
// rows. A leaf stores its keys without the prefix they all share, and an
// overflowing leaf shares its items with a neighbour (over two or three
// leaves) rather than splitting in halves, so that leaves stay full (see
// LeafSplit for the other choice). Items too large to share a leaf with
// others are kept out of line in a shared, immutable blob.
//
// Threads: distinct PersistentMap objects may be read and changed from
// different threads at once, whatever nodes they share. One object is read
// by any number of threads at once or changed by one thread at a time.
//
// The parts: node_pool.h gives the memory nodes live in, node.h the layout
// of leaves and inner nodes and the search and edits within one node,
// persistent_map.cc the tree (lookup, insertion and erasure, copying shared
// nodes on the changed path) and persistent_map_cursor.cc the cursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trovix::index::store::layered {

namespace internal {
struct Node;
struct Leaf;
struct Inner;
struct NewValue;
}  // namespace internal

class PersistentMap {
 public:
  // How a leaf that has no room for a new item makes some.
  enum class LeafSplit : uint8_t {
    // Its items and a neighbour leaf's are shared out again over two leaves,
    // or three when both are nearly full: leaves stay about 95% full, for
    // the fewest bytes per row in a map that grows large. Most insertions
    // into a full leaf rewrite two leaves.
    kSpread,
    // The leaf splits in halves: with keys in random order leaves settle
    // near 70% full, but a leaf is rewritten about once per half a leaf
    // of insertions, which makes a change cheaper (about a quarter, on
    // posting-shaped rows): for a small map whose rows are written out
    // elsewhere before its density matters.
    kHalve,
  };

  // An empty map that spreads overflowing leaves (LeafSplit::kSpread).
  PersistentMap() = default;
  // An empty map whose leaves split as `split` says.
  explicit PersistentMap(LeafSplit split) : split_(split) {}
  // Copies and assignments carry the source's LeafSplit along with its
  // content.
  PersistentMap(const PersistentMap& other);
  PersistentMap& operator=(const PersistentMap& other);
  PersistentMap(PersistentMap&& other) noexcept
      : root_(other.root_), split_(other.split_) {
    other.root_ = nullptr;
  }
  PersistentMap& operator=(PersistentMap&& other) noexcept;
  ~PersistentMap();

  // The value stored under `key`, or nullopt. The view lives as long as
  // this version (this object or a copy of it) is alive and unchanged.
  std::optional<std::string_view> Lookup(std::string_view key) const;

  // Stores `value` under `key`, replacing an existing value.
  // Requires: `key` and `value` do not point into this map's nodes.
  void Upsert(std::string_view key, std::string_view value);

  // Stores under `key` a value computed from the one it holds, in one
  // descent: `fold(context, existing, out)` is called once with the stored
  // value (nullopt when absent; the view lives during the call only) and
  // `out` as given; it writes the new value to `*out` and answers true, and
  // that value is stored as Upsert stores it. When it answers false nothing
  // changes and UpsertFolded answers false.
  // Requires: `out` does not point into this map's nodes.
  using Fold = bool (*)(void* context, std::optional<std::string_view> existing,
                        std::string* out);
  bool UpsertFolded(std::string_view key, Fold fold, void* context,
                    std::string* out);

  // Removes `key`; does nothing (and copies nothing) when it is absent.
  void Erase(std::string_view key);

  bool empty() const { return root_ == nullptr; }

  // How this version's changes split full leaves. Setting it changes no
  // item and no node; it applies from the next change on, to this object
  // (and to copies made afterwards) only.
  LeafSplit leaf_split() const { return split_; }
  void set_leaf_split(LeafSplit split) { split_ = split; }

  // Bytes of nodes and out-of-line items that all maps of the process hold
  // (allocated and not yet freed). Thread-safe; for measurements.
  static size_t AllocatedBytes();

  // When no map of the process holds a node, gives the memory of its node
  // pool back to the system (nodes are otherwise kept for reuse once
  // freed); answers whether it did. Thread-safe.
  static bool ReleaseUnusedMemory();

  // An ascending walk over one version (defined below).
  class Cursor;

 private:
  void Insert(std::string_view key, internal::NewValue* nv);

  internal::Node* root_ = nullptr;  // owns one reference
  LeafSplit split_ = LeafSplit::kSpread;
};

// An ascending walk over one version, which it keeps alive. A cursor is
// used by one thread at a time. Views it returns live as long as the
// cursor (or another holder of the version) does.
class PersistentMap::Cursor {
 public:
  // Room for a whole key held in a leaf: its prefix and its stored bytes.
  static constexpr size_t kKeyBytes = 928;

  // An invalid cursor over `version`; call Seek to position it.
  explicit Cursor(PersistentMap version);
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // Positions the cursor on the first item whose key is >= `key`, or
  // makes it invalid when there is none.
  void Seek(std::string_view key);

  // Requires: Valid().
  void Next();

  bool Valid() const { return leaf_ != nullptr; }
  // Requires: Valid().
  std::string_view key() const { return key_; }
  std::string_view value() const { return value_; }

  // How many items follow the current one in the same leaf, and the last
  // key of that leaf: a caller checking a bound can test the leaf's last key
  // once instead of every key. Requires: Valid().
  int RemainingInLeaf() const;
  std::string_view LeafLastKey() const;

  // Drops the version; the cursor is invalid afterwards.
  void Release();

 private:
  struct Level {
    const internal::Inner* node;
    int child;
  };
  // Descends from `node` along first children to a leaf, recording path.
  void DescendFirst(const internal::Node* node);
  // Moves to the first item of the next leaf, or invalid.
  void NextLeaf();
  // Enters leaf_ at slot_: prefetches it and its right sibling.
  void EnterLeaf();
  // Decodes the item at slot_ into key_ and value_.
  void Load();

  PersistentMap version_;
  std::vector<Level> path_;
  const internal::Leaf* leaf_ = nullptr;
  int slot_ = 0;
  // Of the item at slot_: the key points into buf_ (or a blob), the value
  // into leaf_. buf_ begins with leaf_'s prefix; it is small_ until a key
  // longer than that shows up, and big_ (kKeyBytes) from then on, so that
  // a cursor over short keys allocates nothing.
  static constexpr size_t kSmallKeyBytes = 64;
  std::string_view key_, value_;
  char* buf_ = small_;
  size_t buf_size_ = kSmallKeyBytes;
  char small_[kSmallKeyBytes];
  std::string big_;
  // LeafLastKey's answer, the same way.
  mutable char last_small_[kSmallKeyBytes];
  mutable std::string last_big_;
};

}  // namespace trovix::index::store::layered
