// The alternatives searcher: the documents that any of several searchers
// match, where the children stand for one word of a query (the terms a
// typed prefix expands to, say), each document scored by its best child.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/errors/result.h"
#include "engine/index/index.h"
#include "engine/search/searcher.h"

namespace trovix::search::searcher {

// Merges its children's matches in ascending internal-id order and returns
// one match per document: the match of the child whose score is highest
// there (the first such child on a tie), its explanation, when asked for,
// the children's under "<label>, max of:". Unlike a disjunction it neither
// sums the children's scores nor weighs them by a coordination factor: to
// the enclosing query the alternatives count as one word.
//
// Its weight is the largest of its children's, and construction sets the
// query norm that weight gives on every child, so that the children's boosts
// apply even when nothing above sets a norm; an enclosing disjunction sets
// its own afterwards. Owns its children and closes them all in Close. One
// thread at a time.
class AlternativesSearcher final : public Searcher {
 public:
  // Requires: `children` is not empty and no child has been stepped.
  AlternativesSearcher(std::string label, std::vector<SearcherPtr> children,
                       const SearcherOptions& options);

  errors::Result<DocumentMatch*> Advance(
      SearchContext& ctx, const index::IndexInternalID& id) override;
  // Closes every child, even after a failure; returns the first failure.
  errors::Status Close() override;
  // The children's counts summed: an upper bound.
  uint64_t Count() const override;
  // One held match per child, plus what the children hold.
  size_t DocumentMatchPoolSize() const override;
  int Min() const override { return 0; }
  errors::Result<DocumentMatch*> Next(SearchContext& ctx) override;
  void SetQueryNorm(double norm) override;
  size_t Size() const override;
  double Weight() const override;

  size_t child_count() const { return children_.size(); }

 private:
  // Takes every child's first match.
  errors::Status Start(SearchContext& ctx);
  // The best match of the smallest current id, the children standing on it
  // moved past it; null when every child is exhausted.
  errors::Result<DocumentMatch*> MatchSmallest(SearchContext& ctx);

  // Set at construction.
  const std::string label_;
  std::vector<SearcherPtr> children_;
  const bool explain_;

  // One slot per child: its current match (from the pool, held here), or
  // null when the child is exhausted.
  std::vector<DocumentMatch*> current_;
  std::vector<ExplanationPtr> explanations_;  // reused per match
  bool started_ = false;
};

}  // namespace trovix::search::searcher
