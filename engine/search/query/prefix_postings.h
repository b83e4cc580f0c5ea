// Internal to the prefix query: the postings of several terms read as the
// postings of one word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/errors/result.h"
#include "engine/errors/status.h"
#include "engine/index/index.h"

namespace trovix::search::query::internal {

// Merges the postings of its parts, the readers of the terms a prefix
// expands to, in ascending document-id order and yields one posting per
// document: that of the part whose `weight × norm × √freq` is highest there
// (the first such part on a tie), its norm multiplied by that weight.
//
// A term searcher over this reader, whose scorer has the idf and boost of
// the part of weight 1, therefore scores each document as the best of its
// terms would be scored on their own when `weight` is the term's
// (boost × idf²) relative to that part's: the prefix counts as one word to
// the enclosing query, and a match query's disjunction keeps merging its
// children's postings directly.
//
// Count is the parts' counts summed, an upper bound of the documents. One
// thread at a time; closes its parts in Close.
class PrefixPostings final : public index::TermFieldReader {
 public:
  struct Part {
    std::unique_ptr<index::TermFieldReader> reader;
    double weight = 1.0;
  };
  // Requires: `parts` is not empty.
  explicit PrefixPostings(std::vector<Part> parts);
  ~PrefixPostings() override;

  // Every part is advanced, so that an earlier id re-positions them all.
  errors::Result<index::TermFieldDoc*> Advance(
      const index::IndexInternalID& id,
      index::TermFieldDoc* pre_alloc) override;
  errors::Status Close() override;
  uint64_t Count() const override { return count_; }
  errors::Result<index::TermFieldDoc*> Next(
      index::TermFieldDoc* pre_alloc) override;
  size_t Size() const override;

 private:
  // Fills `pre_alloc` (or own_) with the best posting of the smallest
  // current id and steps the parts that stand on it; null when every part
  // is exhausted.
  errors::Result<index::TermFieldDoc*> Emit(index::TermFieldDoc* pre_alloc);

  struct Slot {
    Part part;
    index::TermFieldDoc doc;                       // refilled on every step
    const index::TermFieldDoc* current = nullptr;  // null when exhausted
  };
  std::vector<Slot> slots_;
  uint64_t count_ = 0;
  index::TermFieldDoc own_;  // filled when the caller passes no record
  bool started_ = false;
  bool closed_ = false;
};

}  // namespace trovix::search::query::internal
