// The disjunction query: documents matching at least Min of its disjuncts.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "engine/search/query/query.h"

namespace trovix::search::query {

// The query's own boost is kept for callers but not applied by its
// searcher; each disjunct carries its own.
class DisjunctionQuery final : public Query,
                               public BoostableQuery,
                               public ValidatableQuery {
 public:
  DisjunctionQuery() = default;
  explicit DisjunctionQuery(std::vector<QueryPtr> disjuncts)
      : Disjuncts(std::move(disjuncts)) {}

  // Builds every disjunct's searcher in order; on a failure closes those
  // already built and returns it. Without any child searcher the result
  // matches nothing. Otherwise a disjunction searcher over the children,
  // which fails when the children exceed the clause limit.
  errors::Result<SearcherPtr> Searcher(
      index::IndexReader& reader, const mapping::IndexMapping& mapping,
      const SearcherOptions& options) const override;

  // Fails with "disjunction query has fewer than the minimum number of
  // clauses to satisfy" when there are fewer disjuncts than Min; otherwise
  // returns the first failure of the disjuncts that can validate
  // themselves.
  errors::Status Validate() const override;

  void SetBoost(double b) override { BoostVal = b; }
  double Boost() const override { return BoostValue(BoostVal); }
  void SetMin(double m) { Min = m; }
  // Appends `queries` in order.
  void AddQuery(std::vector<QueryPtr> queries);
  void AddQuery(QueryPtr query) { Disjuncts.push_back(std::move(query)); }

  std::vector<QueryPtr> Disjuncts;
  std::optional<double> BoostVal;
  double Min = 0;
  // Set only by a query-string parser: children that match nothing are then
  // dropped.
  bool queryStringMode = false;
};

std::unique_ptr<DisjunctionQuery> NewDisjunctionQuery(
    std::vector<QueryPtr> disjuncts);

}  // namespace trovix::search::query
