// The recycling pool of hit records of one search.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "engine/search/document_match.h"

namespace trovix::search {

class DocumentMatchPool;

// Makes a record when the pool has none available. The pool takes ownership
// of what it returns.
using DocumentMatchPoolTooSmall =
    std::function<std::unique_ptr<DocumentMatch>(DocumentMatchPool&)>;

// Hit records for one search, recycled rather than allocated: Get takes a
// record, Put gives one back. Records are handed out last in, first out. The
// pool owns every record it ever handed out (those it made up front and
// those made by TooSmall), so records stay valid, wherever they are held, as
// long as the pool lives. One thread at a time; neither copyable nor movable,
// since searchers and the collector keep pointers to it.
class DocumentMatchPool {
 public:
  // `size` records made up front, each with room for `sort_size` sort values
  // (one block of records, plus one sort-value buffer per record).
  DocumentMatchPool(size_t size, size_t sort_size);
  DocumentMatchPool(const DocumentMatchPool&) = delete;
  DocumentMatchPool& operator=(const DocumentMatchPool&) = delete;

  // A record ready for use (reset): the last one put back, or, when none is
  // available, one from TooSmall.
  DocumentMatch* Get() {
    if (avail_.empty()) return MakeOne();
    DocumentMatch* d = avail_.back();
    avail_.pop_back();
    return d;
  }

  // Resets `d` and makes it available again; null is ignored.
  // Requires: `d` came from this pool and is not available already.
  void Put(DocumentMatch* d) {
    if (d == nullptr) return;
    d->Reset();
    avail_.push_back(d);
  }

  // Records available now.
  size_t available() const { return avail_.size(); }

  // Called when Get finds no record available; the default makes a fresh,
  // zeroed record.
  DocumentMatchPoolTooSmall TooSmall;

 private:
  DocumentMatch* MakeOne();

  std::vector<DocumentMatch> block_;  // the records made up front
  std::vector<std::unique_ptr<DocumentMatch>> extra_;  // made by TooSmall
  DocumentMatchCollection avail_;
};

// The pool as a factory function, for callers that keep it behind a pointer.
std::unique_ptr<DocumentMatchPool> NewDocumentMatchPool(size_t size,
                                                        size_t sort_size);

}  // namespace trovix::search
