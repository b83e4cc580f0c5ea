/*
 * Analyses the match text into one term query per token and runs them as a disjunction in which
 * one matching term is enough. The settings this engine cannot run, fuzziness and the "and"
 * operator, are reported as errors when the searcher is built. The operator's JSON conversions
 * also serve ToJSON, which can therefore fail.
 */
#include "engine/search/query/match_query.h"

#include <nlohmann/json.hpp>

#include "engine/analysis/analyzer.h"
#include "engine/mapping/index_mapping.h"
#include "engine/search/query/disjunction_query.h"
#include "engine/search/query/term_query.h"
#include "engine/search/searcher/match_none_searcher.h"

namespace trovix::search::query {

errors::Result<std::string> MatchQueryOperatorToJSON(MatchQueryOperator op) {
  switch (op) {
    case MatchQueryOperatorOr:
      // The quotes are part of the result: it is JSON text, which ToJSON below parses again.
      return std::string("\"or\"");
    case MatchQueryOperatorAnd:
      return std::string("\"and\"");
  }
  return errors::Errorf("cannot marshal match operator {} to JSON",
                        static_cast<int>(op));
}

errors::Result<MatchQueryOperator> MatchQueryOperatorFromJSON(
    std::string_view json) {
  // With exceptions turned off, malformed text gives a discarded value instead of throwing. The
  // comparisons further down are exact, so "OR" is an error.
  nlohmann::json value = nlohmann::json::parse(json, nullptr, false);
  if (value.is_discarded() || !value.is_string()) {
    return errors::Errorf("cannot unmarshal match operator from JSON text {}",
                          json);
  }
  const std::string& s = value.get_ref<const std::string&>();
  if (s == "or") return MatchQueryOperatorOr;
  if (s == "and") return MatchQueryOperatorAnd;
  return errors::Errorf("cannot unmarshal match operator '{}' from JSON", s);
}

errors::Result<SearcherPtr> MatchQuery::Searcher(
    index::IndexReader& reader, const mapping::IndexMapping& mapping,
    const SearcherOptions& options) const {
  // The field has to be settled first, since the mapping picks the default analyzer by field.
  const std::string field =
      FieldVal.empty() ? mapping.DefaultSearchField() : FieldVal;
  const std::string analyzer_name =
      Analyzer.empty() ? mapping.AnalyzerNameForPath(field) : Analyzer;
  std::shared_ptr<const analysis::Analyzer> analyzer =
      mapping.AnalyzerNamed(analyzer_name);
  if (analyzer == nullptr) {
    return errors::Errorf("no analyzer named '{}' registered", analyzer_name);
  }
  analysis::TokenStream tokens = analyzer->AnalyzeCopy(Match);
  // This comes before the fuzziness and operator checks, so text that yields no tokens matches
  // nothing even with settings that would otherwise fail.
  if (tokens.empty()) {
    return SearcherPtr(std::make_unique<searcher::MatchNoneSearcher>(reader));
  }
  if (Fuzziness != 0) {
    return errors::Errorf(
        "match query with fuzziness {} needs fuzzy term queries, which this "
        "engine does not support",
        Fuzziness);
  }
  std::vector<QueryPtr> terms;
  terms.reserve(tokens.size());
  for (const analysis::Token* token : tokens) {
    auto tq = std::make_unique<TermQuery>(std::string(token->text()));
    tq->FieldVal = field;
    // Each term carries the boost itself; the one set on the disjunction below has no effect on
    // its searcher.
    tq->BoostVal = Boost();
    terms.push_back(std::move(tq));
  }
  switch (Operator) {
    case MatchQueryOperatorOr: {
      DisjunctionQuery dq(std::move(terms));
      dq.Min = 1.0;
      dq.BoostVal = Boost();
      return dq.Searcher(reader, mapping, options);
    }
    case MatchQueryOperatorAnd:
      return errors::New(
          "match query with operator \"and\" needs conjunction queries, which "
          "this engine does not support");
  }
  // Reached only when Operator holds a number that is neither enumerator, for example after a cast
  // from an integer.
  return errors::Errorf("unhandled operator {}", static_cast<int>(Operator));
}

errors::Result<std::string> MatchQuery::ToJSON() const {
  nlohmann::ordered_json j;
  j["match"] = Match;
  if (!FieldVal.empty()) j["field"] = FieldVal;
  if (!Analyzer.empty()) j["analyzer"] = Analyzer;
  if (BoostVal) j["boost"] = *BoostVal;
  j["prefix_length"] = Prefix;
  j["fuzziness"] = Fuzziness;
  // "or" is left out of the JSON, so a reader has to take a missing operator as "or".
  if (Operator != MatchQueryOperatorOr) {
    auto op = MatchQueryOperatorToJSON(Operator);
    if (!op.ok()) return op.status();
    // Parsing turns the quoted text into a plain JSON string; assigning it directly would write
    // the quotes as escaped characters.
    j["operator"] = nlohmann::ordered_json::parse(*op);
  }
  // Bytes in the text that are not UTF-8 become U+FFFD instead of making dump throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::unique_ptr<MatchQuery> NewMatchQuery(std::string text) {
  return std::make_unique<MatchQuery>(std::move(text));
}

}  // namespace trovix::search::query
