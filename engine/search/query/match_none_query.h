// The match-none query: matches no document.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/search/query/query.h"

namespace trovix::search::query {

class MatchNoneQuery final : public Query, public BoostableQuery {
 public:
  // A MatchNoneSearcher; never fails.
  errors::Result<SearcherPtr> Searcher(
      index::IndexReader& reader, const mapping::IndexMapping& mapping,
      const SearcherOptions& options) const override;

  void SetBoost(double b) override { BoostVal = b; }
  double Boost() const override { return BoostValue(BoostVal); }

  // {"match_none": {}, "boost": ...}; the boost is null when absent.
  std::string ToJSON() const;

  std::optional<double> BoostVal;
};

std::unique_ptr<MatchNoneQuery> NewMatchNoneQuery();

}  // namespace trovix::search::query
