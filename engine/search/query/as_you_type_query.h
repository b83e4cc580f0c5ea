// The as-you-type query: a match query over text that is still being typed,
// whose unfinished last word also matches the longer words it begins.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/errors/result.h"
#include "engine/search/query/prefix_query.h"
#include "engine/search/query/query.h"
#include "engine/search/query/term_query.h"

namespace trovix::search::query {

// Analyses Match like a match query with the "or" operator: one term query
// per analysed term, a document holding any of them is a hit. When the text
// does not end with white space, its last word is taken as unfinished: it
// is analysed with PrefixAnalyzer (the field's analyzer less its stop list,
// typically, since the start of a longer word may itself be a stop word) and,
// when that gives a last term that ends where the text ends and has at least
// MinPrefixLength code points, that term becomes a prefix query (with
// MaxExpansions) in place of the last word's term query. A shorter last
// word stays a whole word; a text whose last word is followed by
// punctuation has no unfinished word.
//
// A plain record, like every query.
class AsYouTypeQuery final : public Query,
                             public BoostableQuery,
                             public FieldableQuery {
 public:
  static constexpr int kDefaultMinPrefixLength = 2;

  AsYouTypeQuery() = default;
  explicit AsYouTypeQuery(std::string match) : Match(std::move(match)) {}

  // What the text stands for: the term queries of its finished words, in
  // text order, and the prefix query of its unfinished last word, if any.
  // Every part carries the field and the query's boost.
  struct Plan {
    std::vector<std::unique_ptr<TermQuery>> terms;
    std::unique_ptr<PrefixQuery> prefix;

    bool empty() const { return terms.empty() && prefix == nullptr; }
    // {"disjuncts":[term and prefix queries as JSON],"min":1}, or
    // {"match_none":{}} for an empty plan.
    std::string ToJSON() const;
  };
  // Fails with "no analyzer named '%s' registered" when an analyzer cannot
  // be found.
  errors::Result<Plan> MakePlan(const mapping::IndexMapping& mapping) const;

  // A disjunction (minimum 1) of the plan's queries, or a searcher that
  // matches nothing for an empty plan; fails like MakePlan and like the
  // parts' searchers.
  errors::Result<SearcherPtr> Searcher(
      index::IndexReader& reader, const mapping::IndexMapping& mapping,
      const SearcherOptions& options) const override;

  void SetBoost(double b) override { BoostVal = b; }
  double Boost() const override { return BoostValue(BoostVal); }
  void SetField(std::string f) override { FieldVal = std::move(f); }
  const std::string& Field() const override { return FieldVal; }

  // {"match_as_you_type": ..., "field", "analyzer", "prefix_analyzer" (each
  // omitted when empty), "boost" (omitted when absent),
  // "min_prefix_length", "max_expansions"}.
  std::string ToJSON() const;

  std::string Match;
  std::string FieldVal;
  std::string Analyzer;  // empty: the analyzer the mapping gives the field
  std::string PrefixAnalyzer;  // empty: the same as for the finished words
  std::optional<double> BoostVal;
  int MinPrefixLength = kDefaultMinPrefixLength;
  int MaxExpansions = PrefixQuery::kDefaultMaxExpansions;
};

std::unique_ptr<AsYouTypeQuery> NewAsYouTypeQuery(std::string text);

}  // namespace trovix::search::query
