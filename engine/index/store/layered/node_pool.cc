// The node pool: regions, free lists and the filler that faults pages in
// ahead of the allocating thread (node_pool.h).
#include "engine/index/store/layered/node_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <new>
#include <vector>

#include <sys/mman.h>

#include "engine/sync/executor.h"
#include "engine/sync/mutex.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace trovix::index::store::layered::internal {

std::atomic<size_t> allocated_bytes{0};

namespace {

constexpr size_t kRegionBytes = size_t{32} << 20;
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
constexpr size_t kAheadBytes = size_t{4} << 20;
constexpr size_t kFillBytes = size_t{2} << 20;

constexpr size_t kPage = 4096;

char* MapRegion() {
  void* region = ::mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) return nullptr;
  ::madvise(region, kRegionBytes, MADV_HUGEPAGE);
  return static_cast<char*>(region);
}

}  // namespace

inline NodePool& NodePool::Get() {
  static NodePool* pool =
      new NodePool;  // never destroyed: nodes may outlive statics
  return *pool;
}

void* NodePool::Allocate(size_t size) {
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

void NodePool::Free(void* n, size_t size) {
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

bool NodePool::ReleaseIfUnused() {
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

// Moves the bump pointer to the spare region when the filler has mapped
// one, else to a region mapped here. A failing mmap is reported here, on
// the allocating thread, whatever the filler did. Requires mu_.
inline void NodePool::NextRegion() {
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
inline size_t NodePool::Ahead() const {
  return static_cast<size_t>(populated_ - next_) +
         static_cast<size_t>(spare_populated_ - spare_);
}

// Hands the filler to a worker when fewer than kAheadBytes are faulted
// in ahead of the bump pointer and no filler runs. Without a worker (one
// CPU, or none to be had) filling ends for good: the writer faults its
// own pages. Lock order: mu_, then the executor's own.
inline void NodePool::MaybeFill() {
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
void NodePool::Fill() {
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
      (region == base_ ? populated_ : spare_populated_) = region + kRegionBytes;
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

}  // namespace trovix::index::store::layered::internal
