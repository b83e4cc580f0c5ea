/*
 * Folds several clauses' matches of one document into the first record: the scores are summed and
 * scaled by the share of clauses matched, then the explanation and term locations are written
 * beside the result.
 */
#include "engine/search/scorer/disjunction_query_scorer.h"

#include <cassert>
#include <vector>

#include <fmt/format.h>

#include "engine/search/explanation.h"

namespace trovix::search::scorer {

DocumentMatch* DisjunctionQueryScorer::Score(
    SearchContext&, std::span<DocumentMatch* const> constituents,
    int count_match, int count_total) const {
  assert(!constituents.empty());
  double sum = 0.0;
  for (const DocumentMatch* d : constituents) sum += d->Score;

  ExplanationPtr explanation;
  // Must run before the first record's explanation is replaced below, because that explanation is
  // one of the children here.
  if (options_.Explain) {
    std::vector<ExplanationPtr> children;
    children.reserve(constituents.size());
    for (const DocumentMatch* d : constituents) children.push_back(d->Expl);
    explanation = NewExplanation(sum, "sum of:", std::move(children));
  }

  // Both casts matter, as integer division would turn 2/3 into 0. Scores 1 and 2 with two of three
  // clauses matched give 3 × 2/3 = 2.
  double coord =
      static_cast<double>(count_match) / static_cast<double>(count_total);
  double new_score = sum * coord;
  if (options_.Explain) {
    explanation = NewExplanation(
        new_score, "product of:",
        {explanation,
         NewExplanation(
             coord, fmt::format("coord({}/{})", count_match, count_total))});
  }

  DocumentMatch* rv = constituents[0];
  rv->Score = new_score;
  rv->Expl = std::move(explanation);
  // Only term-vector searches gather locations; skip the merge otherwise.
  bool others_have_locations = false;
  for (size_t i = 1; i < constituents.size(); ++i) {
    others_have_locations |= !constituents[i]->FieldTermLocations.empty();
  }
  if (others_have_locations) {
    // The first record's locations are the base of the merge, so the span leaves it out.
    rv->FieldTermLocations = MergeFieldTermLocations(
        std::move(rv->FieldTermLocations), constituents.subspan(1));
  }
  return rv;
}

}  // namespace trovix::search::scorer
