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

// Produces one DocumentMatch per matching document, in ascending bytewise
// order of IndexInternalID, each taken from the context's pool and scored.
// The caller owns the returned records and gives back to the pool those it
// does not keep. A searcher holds readers of one IndexReader snapshot and
// must be closed (by whoever built it) before that reader. One thread at a
// time.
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
};

using SearcherPtr = std::unique_ptr<Searcher>;

// A searcher that can pass over the matches a score-descending top-N
// collector would give straight back: those whose score is not above the
// score of the best hit already pushed out of its store (the "floor"). Such
// a match is consumed and counted without a hit record, so it costs neither
// a pool round trip nor an id copy. The matches it passes over are exactly
// the ones Next would have returned, in the same order; nothing else
// changes. One thread at a time, like the searcher.
class FloorSearcher {
 public:
  virtual ~FloorSearcher() = default;
  // As Next, after passing over at most `max_skip` matches whose score is
  // not greater than `floor` (a NaN score never is); `*skipped` grows by
  // one per match passed over, also when a failure is returned. The match
  // returned may itself be below the floor, when `max_skip` ran out. With
  // `max_skip` 0 this is Next.
  virtual errors::Result<DocumentMatch*> NextAboveFloor(SearchContext& ctx,
                                                        double floor,
                                                        uint64_t max_skip,
                                                        uint64_t* skipped) = 0;
};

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
