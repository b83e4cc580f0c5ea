// The term query: one exact term in one field.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/search/query/query.h"

namespace trovix::search::query {

class TermQuery final : public Query,
                        public BoostableQuery,
                        public FieldableQuery {
 public:
  TermQuery() = default;
  explicit TermQuery(std::string term) : Term(std::move(term)) {}

  // A term searcher over FieldVal, or the mapping's default search field
  // when FieldVal is empty; fails when the term's postings cannot be opened.
  errors::Result<SearcherPtr> Searcher(
      index::IndexReader& reader, const mapping::IndexMapping& mapping,
      const SearcherOptions& options) const override;

  void SetBoost(double b) override { BoostVal = b; }
  double Boost() const override { return BoostValue(BoostVal); }
  void SetField(std::string f) override { FieldVal = std::move(f); }
  const std::string& Field() const override { return FieldVal; }

  // {"term": ..., "field": ... (omitted when empty), "boost": ... (omitted
  // when absent)}.
  std::string ToJSON() const;

  std::string Term;
  std::string FieldVal;
  std::optional<double> BoostVal;
};

std::unique_ptr<TermQuery> NewTermQuery(std::string term);

}  // namespace trovix::search::query
