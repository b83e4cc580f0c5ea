/*
 * Fills the pool with records up front and makes further ones, which the pool also owns, once
 * those run out.
 */
#include "engine/search/document_match_pool.h"

namespace trovix::search {

DocumentMatchPool::DocumentMatchPool(size_t size, size_t sort_size)
    : TooSmall(
          [](DocumentMatchPool&) { return std::make_unique<DocumentMatch>(); }),
      block_(size) {
  avail_.reserve(size);
  // Handed out last in, first out: record 0 is taken last.
  for (DocumentMatch& d : block_) {
    d.Sort.reserve(sort_size);
    avail_.push_back(&d);
  }
}

// Each extra record has its own allocation, so growth of extra_ never moves one already handed
// out. A null from TooSmall is replaced by a fresh record.
DocumentMatch* DocumentMatchPool::MakeOne() {
  std::unique_ptr<DocumentMatch> d = TooSmall(*this);
  if (d == nullptr) d = std::make_unique<DocumentMatch>();
  extra_.push_back(std::move(d));
  return extra_.back().get();
}

std::unique_ptr<DocumentMatchPool> NewDocumentMatchPool(size_t size,
                                                        size_t sort_size) {
  return std::make_unique<DocumentMatchPool>(size, sort_size);
}

}  // namespace trovix::search
