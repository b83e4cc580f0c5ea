// Scoring of a document matched by several children of a disjunction.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "engine/search/document_match.h"
#include "engine/search/search_context.h"

namespace trovix::search::scorer {

// score = (Σ children's scores) × matched ÷ total: documents that match
// more of the query's clauses rank higher. Stateless apart from the options.
class DisjunctionQueryScorer {
 public:
  explicit DisjunctionQueryScorer(SearcherOptions options)
      : options_(std::move(options)) {}

  // Folds `constituents` (the children's matches of one document, at least
  // one) into the first, which is returned; the caller gives the others back
  // to the pool. The first also receives the others' term locations.
  DocumentMatch* Score(SearchContext& ctx,
                       std::span<DocumentMatch* const> constituents,
                       int count_match, int count_total) const;

  size_t Size() const { return sizeof(*this) + options_.Score.size(); }

 private:
  const SearcherOptions options_;
};

inline std::unique_ptr<DisjunctionQueryScorer> NewDisjunctionQueryScorer(
    SearcherOptions options) {
  return std::make_unique<DisjunctionQueryScorer>(std::move(options));
}

}  // namespace trovix::search::scorer
