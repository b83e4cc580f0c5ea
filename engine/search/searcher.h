// The searcher contract: a stream of scored hits in ascending order of
// internal id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/errors/result.h"
#include "engine/errors/status.h"
#include "engine/index/index.h"
#include "engine/search/document_match.h"
#include "engine/search/search_context.h"

namespace trovix::search {

// The match a searcher's cursor stands on, before any hit record is made
// for it: what a parent that merges several children reads at every step.
struct CursorMatch {
  // The match's internal id; held by the searcher, valid until it moves.
  std::string_view ID;
  // The Score its hit record gets.
  double Score = 0;
};

// Produces one DocumentMatch per matching document, in ascending bytewise
// order of IndexInternalID, each taken from the context's pool and scored.
// The caller owns the returned records and gives back to the pool those it
// does not keep. A searcher holds readers of one IndexReader snapshot and
// must be closed (by whoever built it) before that reader. One thread at a
// time.
//
// Besides Next and Advance, every searcher is a cursor over the same
// matches (NextCursor, AdvanceCursor, TakeMatch), which lets a parent merge
// children and make hit records only for the documents it returns, and can
// pass over matches below a floor score (NextAboveFloor), which lets a
// collector skip the matches it would give straight back. The defaults
// build both on Next and Advance; a searcher overrides them to do better. A
// caller drives a searcher either through Next and Advance or through the
// cursor and NextAboveFloor, not both.
class Searcher {
 public:
  virtual ~Searcher() = default;

  // The first match whose internal id is at or after `id`, or null when
  // there is none. Callers move forward: `id` comes after the last match
  // returned (an earlier id may hand out matches again).
  virtual errors::Result<DocumentMatch*> Advance(
      SearchContext& ctx, const index::IndexInternalID& id) = 0;
  // Releases the readers held; returns the first failure.
  virtual errors::Status Close() = 0;
  // Documents the searcher can match (exact for a term, the children's sum
  // for a disjunction).
  virtual uint64_t Count() const = 0;
  // How many records the searcher may hold at one time; sizes the pool.
  virtual size_t DocumentMatchPoolSize() const = 0;
  // Minimum number of children that must match (0 for leaves).
  virtual int Min() const = 0;
  // The next match, or null at the end.
  virtual errors::Result<DocumentMatch*> Next(SearchContext& ctx) = 0;
  // Applies the query normalisation factor.
  virtual void SetQueryNorm(double norm) = 0;
  // Estimated bytes held.
  virtual size_t Size() const = 0;
  // Contribution to the query norm: a sum of squared weights.
  virtual double Weight() const = 0;

  // Moves the cursor to the next match (the first one on the first call)
  // and answers it, or null at the end. The answer is the searcher's and
  // stays valid until the cursor moves.
  virtual errors::Result<const CursorMatch*> NextCursor(SearchContext& ctx);
  // Moves the cursor to the first match at or after `id`, which comes after
  // the current one, as Advance does.
  virtual errors::Result<const CursorMatch*> AdvanceCursor(
      SearchContext& ctx, const index::IndexInternalID& id);
  // The hit record of the cursor's current match, as Next would have
  // returned it; the caller owns it. At most once per match.
  // Requires: the cursor stands on a match.
  virtual DocumentMatch* TakeMatch(SearchContext& ctx);

  // As Next, after passing over at most `max_skip` matches whose score is
  // not greater than `floor` (a NaN score never is); `*skipped` grows by
  // one per match passed over, also when a failure is returned. The match
  // returned may itself be below the floor, when `max_skip` ran out. The
  // matches passed over are exactly those Next would have returned, in the
  // same order; with `max_skip` 0 this is Next. The default walks the
  // cursor.
  virtual errors::Result<DocumentMatch*> NextAboveFloor(SearchContext& ctx,
                                                        double floor,
                                                        uint64_t max_skip,
                                                        uint64_t* skipped);

 private:
  // The default cursor's state: the record Next or Advance returned for
  // the current match, until TakeMatch hands it on.
  errors::Result<const CursorMatch*> HoldMatch(
      SearchContext& ctx, errors::Result<DocumentMatch*> match);
  DocumentMatch* held_ = nullptr;
  CursorMatch held_cursor_;
};

using SearcherPtr = std::unique_ptr<Searcher>;

// An optimisation of several searchers into one reader, in progress. Made by
// an index that supports the optimisation `kind`; none of this engine's
// indexes does, so nothing implements it yet.
class OptimizableContext {
 public:
  virtual ~OptimizableContext() = default;
  // The single reader that replaces the optimised searchers, or null when
  // the optimisation came to nothing.
  virtual errors::Result<std::unique_ptr<index::TermFieldReader>> Finish() = 0;
};

// A searcher (or reader) that can take part in an optimisation.
class Optimizable {
 public:
  virtual ~Optimizable() = default;
  // Adds this searcher to `octx` (null before the first participant) and
  // returns the context to pass on, or null when the optimisation is not
  // possible.
  virtual errors::Result<std::unique_ptr<OptimizableContext>> Optimize(
      std::string_view kind, std::unique_ptr<OptimizableContext> octx) = 0;
};

}  // namespace trovix::search
