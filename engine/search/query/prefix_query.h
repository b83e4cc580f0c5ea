// The prefix query: the terms of one field that begin with a prefix.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/errors/result.h"
#include "engine/search/query/query.h"

namespace trovix::search::query {

// Expands Prefix into the terms of the field's dictionary that begin with
// it, the term equal to Prefix included, and searches them as one word: a
// document holding any of them is a hit, scored as the best of the terms it
// holds would be by a term query of its own. The searcher is a term
// searcher (for the term "Prefix*") over the merged postings of those
// terms, so an enclosing disjunction treats it like any term.
//
// The expansion is bounded: besides the term equal to Prefix, at most
// MaxExpansions terms, those held by the most documents (ties: the first in
// bytewise order). The dictionary scan reads every term with the prefix but
// no posting.
//
// A whole-word match ranks above a longer term: the term equal to Prefix is
// scored with the query's boost, each longer term with the boost times
// ExpansionBoost (below 1) and with an idf no higher than that of the term
// equal to Prefix, when the dictionary holds it. A document holding the
// typed word therefore outscores one of the same length that holds only a
// longer word. In explanations the best term's weight relative to the
// strongest term shows in the field norm.
//
// A plain record, like every query.
class PrefixQuery final : public Query,
                          public BoostableQuery,
                          public FieldableQuery {
 public:
  static constexpr int kDefaultMaxExpansions = 32;
  static constexpr double kDefaultExpansionBoost = 0.5;

  PrefixQuery() = default;
  explicit PrefixQuery(std::string prefix) : Prefix(std::move(prefix)) {}

  // Matches nothing when no term has the prefix. Fails when the dictionary
  // cannot be scanned or a term's postings cannot be opened.
  errors::Result<SearcherPtr> Searcher(
      index::IndexReader& reader, const mapping::IndexMapping& mapping,
      const SearcherOptions& options) const override;

  // The terms Searcher would search over `reader`: the term equal to
  // Prefix first when the dictionary holds it, then the expansions in
  // bytewise order.
  struct Expansion {
    std::string term;
    uint64_t doc_count = 0;
  };
  errors::Result<std::vector<Expansion>> Expand(
      index::IndexReader& reader, const mapping::IndexMapping& mapping) const;

  void SetBoost(double b) override { BoostVal = b; }
  double Boost() const override { return BoostValue(BoostVal); }
  void SetField(std::string f) override { FieldVal = std::move(f); }
  const std::string& Field() const override { return FieldVal; }

  // {"prefix": ..., "field": ... (omitted when empty), "boost": ... (omitted
  // when absent), "max_expansions": ...}.
  std::string ToJSON() const;

  std::string Prefix;
  std::string FieldVal;
  std::optional<double> BoostVal;
  int MaxExpansions = kDefaultMaxExpansions;
  double ExpansionBoost = kDefaultExpansionBoost;
};

std::unique_ptr<PrefixQuery> NewPrefixQuery(std::string prefix);

}  // namespace trovix::search::query
