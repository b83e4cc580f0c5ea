// The node pool of the persistent map (persistent_map.h): the memory its
// B+tree nodes live in.
//
// Nodes come in two sizes, a leaf's (kLeafBytes) and an inner node's
// (kInnerBytes); node.h lays them out. Allocate hands out a block of one of
// those sizes and Free takes it back: the freed block goes on its size's free
// list, the latest freed block of a size is the next one handed out for that
// size, and a block is never handed out for the other size. The pool gives
// memory back to the system only through ReleaseIfUnused, and only while no
// block is handed out.
//
// Ownership: a block belongs to whoever allocated it until it is freed, with
// the size it was allocated with; the pool never reads or writes a block's
// bytes while it is handed out. The pool lives as long as the process (it is
// never destroyed, since nodes may outlive statics).
//
// Threads: every operation is thread-safe; a reader dropping the last
// reference to an old version frees nodes on its own thread.
//
// Under AddressSanitizer there is no pool (kRecycles is false): every block
// is its own allocation and is given back when freed, so that a use after
// free is caught.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "engine/sync/mutex.h"

namespace trovix::index::store::layered::internal {

// The sizes of the two kinds of node; the pool keeps a free list for each.
constexpr size_t kLeafBytes = 4096;
constexpr size_t kInnerBytes = 2048;

// Bytes of nodes and blobs in use, for PersistentMap::AllocatedBytes: the
// pool counts the blocks it hands out, node.h's blobs count themselves.
extern std::atomic<size_t> allocated_bytes;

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

// Nodes come from large regions backed by 2 MiB pages where the system
// grants them: a lookup touches a few nodes spread over hundreds of
// megabytes, and with 4 KiB pages each of those touches would also miss the
// TLB. Freed nodes are kept on per-size free lists for reuse, never given
// back to the system. Thread-safe (a reader dropping the last reference to
// an old version frees nodes on its own thread).
class NodePool {
 public:
  // Whether freed blocks are kept and handed out again.
  static constexpr bool kRecycles = TROVIX_NODE_POOL != 0;

  // A block of `size` bytes, aligned as a node needs. Throws std::bad_alloc
  // when the system grants no memory.
  // Requires: `size` is kLeafBytes or kInnerBytes.
  static void* Allocate(size_t size);

  // Takes back block `n`. Requires: `n` came from Allocate(size) and is not
  // used again.
  static void Free(void* n, size_t size);

  // When no node is in use, gives every page of the pool back to the
  // system but the few the filler keeps ahead: the regions a large map
  // needed while it was built are unmapped, and allocation starts again at
  // the current region's beginning. Answers whether it did.
  static bool ReleaseIfUnused();

 private:
  static NodePool& Get();

  void NextRegion() REQUIRES(mu_);
  size_t Ahead() const REQUIRES(mu_);
  void MaybeFill() REQUIRES(mu_);
  void Fill() EXCLUDES(mu_);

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

}  // namespace trovix::index::store::layered::internal
