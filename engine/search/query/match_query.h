// The match query: a text analysed into terms, each searched in one field.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/errors/result.h"
#include "engine/search/query/query.h"

namespace trovix::search::query {

// How the terms of a match query combine.
enum MatchQueryOperator : int {
  MatchQueryOperatorOr = 0,   // any term matches (a disjunction)
  MatchQueryOperatorAnd = 1,  // every term must match (a conjunction)
};

// The JSON text of `op`: "\"or\"" or "\"and\"". Any other value fails with
// "cannot marshal match operator %d to JSON".
errors::Result<std::string> MatchQueryOperatorToJSON(MatchQueryOperator op);
// Reads the JSON text of an operator (a JSON string "or" or "and"). Any
// other string fails with "cannot unmarshal match operator '%v' from JSON";
// a text that is not a JSON string fails too.
errors::Result<MatchQueryOperator> MatchQueryOperatorFromJSON(
    std::string_view json);

// Analyses Match with the field's analyzer (or the one named by Analyzer)
// and searches every resulting term in the field (or the mapping's default
// search field): with the "or" operator, a document holding any term is a
// hit. A text that analyses to no term matches nothing.
//
// Fuzzy terms (Fuzziness other than 0) and the "and" operator are not
// supported by this engine: Searcher fails with a clear error for them.
class MatchQuery final : public Query,
                         public BoostableQuery,
                         public FieldableQuery {
 public:
  MatchQuery() = default;
  explicit MatchQuery(std::string match) : Match(std::move(match)) {}

  // Fails with "no analyzer named '%s' registered" when the analyzer cannot
  // be found, and with "unhandled operator %d" for an unknown operator.
  errors::Result<SearcherPtr> Searcher(
      index::IndexReader& reader, const mapping::IndexMapping& mapping,
      const SearcherOptions& options) const override;

  void SetBoost(double b) override { BoostVal = b; }
  double Boost() const override { return BoostValue(BoostVal); }
  void SetField(std::string f) override { FieldVal = std::move(f); }
  const std::string& Field() const override { return FieldVal; }
  void SetFuzziness(int f) { Fuzziness = f; }
  void SetPrefix(int p) { Prefix = p; }
  void SetOperator(MatchQueryOperator op) { Operator = op; }

  // The query as a JSON object: "match", "field" (omitted when empty),
  // "analyzer" (omitted when empty), "boost" (omitted when absent),
  // "prefix_length", "fuzziness", "operator" (omitted when "or"). Fails like
  // MatchQueryOperatorToJSON for an unknown operator.
  errors::Result<std::string> ToJSON() const;

  std::string Match;
  std::string FieldVal;
  std::string Analyzer;
  std::optional<double> BoostVal;
  int Prefix = 0;
  int Fuzziness = 0;
  MatchQueryOperator Operator = MatchQueryOperatorOr;
};

// A match query for `text` with the "or" operator and nothing else set.
std::unique_ptr<MatchQuery> NewMatchQuery(std::string text);

}  // namespace trovix::search::query
