/*
 * Turns text that is still being typed into term queries plus at most one prefix query, and runs
 * them as a disjunction. MakePlan does the analysis; Searcher moves the plan's queries into a
 * local DisjunctionQuery and returns the searcher that one builds. The plan is made afresh on each
 * call from the query's fields, which stay unchanged.
 */
#include "engine/search/query/as_you_type_query.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "engine/analysis/analyzer.h"
#include "engine/mapping/index_mapping.h"
#include "engine/search/query/disjunction_query.h"
#include "engine/search/searcher/match_none_searcher.h"
#include "engine/unicode/properties.h"
#include "engine/unicode/utf8.h"

namespace trovix::search::query {
namespace {

// True when the last code point of `text` is white space.
bool EndsWithWhiteSpace(std::string_view text) {
  // Without this check, size() - 1 below would wrap around.
  if (text.empty()) return false;
  // A code point takes at most four bytes; step back over continuation
  // bytes to its lead byte.
  size_t at = text.size() - 1;
  // For the bytes 61 E3 80 80 ("a" and an ideographic space), `at` goes from 3 to 1, the lead byte
  // E3, and the rune decoded there is three bytes wide and ends the text. The size limit stops the
  // walk after three steps on a long run of stray continuation bytes.
  while (at > 0 && text.size() - at < 4 &&
         (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
    --at;
  }
  const unicode::Rune r = unicode::DecodeRune(
      reinterpret_cast<const unsigned char*>(text.data() + at),
      text.size() - at);
  if (at + r.width != text.size()) return false;  // invalid: not a space
  return unicode::IsWhiteSpace(r.code_point);
}

// Counts the bytes that are not continuation bytes (10xxxxxx), so "café" in UTF-8 has five bytes
// but counts as 4.
size_t CodePoints(std::string_view term) {
  size_t n = 0;
  for (char c : term) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Sets `error` only when it returns null, so callers test the pointer and then return the status.
std::shared_ptr<const analysis::Analyzer> AnalyzerFor(
    const mapping::IndexMapping& mapping, const std::string& name,
    errors::Status& error) {
  auto analyzer = mapping.AnalyzerNamed(name);
  if (analyzer == nullptr) {
    error = errors::Errorf("no analyzer named '{}' registered", name);
  }
  return analyzer;
}

}  // namespace

errors::Result<AsYouTypeQuery::Plan> AsYouTypeQuery::MakePlan(
    const mapping::IndexMapping& mapping) const {
  const std::string field =
      FieldVal.empty() ? mapping.DefaultSearchField() : FieldVal;
  const std::string name =
      Analyzer.empty() ? mapping.AnalyzerNameForPath(field) : Analyzer;
  errors::Status error;
  auto analyzer = AnalyzerFor(mapping, name, error);
  if (analyzer == nullptr) return error;
  analysis::TokenStream tokens = analyzer->AnalyzeCopy(Match);

  // The unfinished last word, analysed for the dictionary scan.
  std::optional<std::string> prefix;
  // "new yo" may end in a prefix, while "new yo " has only finished words and skips this block.
  if (!Match.empty() && !EndsWithWhiteSpace(Match)) {
    std::shared_ptr<const analysis::Analyzer> prefix_analyzer = analyzer;
    if (!PrefixAnalyzer.empty()) {
      prefix_analyzer = AnalyzerFor(mapping, PrefixAnalyzer, error);
      if (prefix_analyzer == nullptr) return error;
    }
    // The whole text is analysed again, not just its last word, so that token offsets count from
    // the start of Match and can be compared with its size.
    analysis::TokenStream last = prefix_analyzer->AnalyzeCopy(Match);
    if (!last.empty()) {
      const analysis::Token& t = last[last.size() - 1];
      // If the analyzer splits at spaces and punctuation, "new yo" has size 6 and its token "yo"
      // ends at 6 with 2 code points, enough for the default minimum. In "new yo!" the token ends
      // at 6 but the size is 7, so no prefix is made. A negative minimum is raised to 0 first, as
      // the cast to size_t would make it huge.
      if (t.End == static_cast<int64_t>(Match.size()) &&
          CodePoints(t.text()) >=
              static_cast<size_t>(std::max(MinPrefixLength, 0))) {
        prefix = std::string(t.text());
      }
    }
  }

  Plan plan;
  plan.terms.reserve(tokens.size());
  // The two analyses may differ: if the main analyzer dropped the last word as a stop word,
  // nothing is skipped here and the prefix is still added. If several tokens end where the text
  // ends, the prefix replaces them all.
  for (const analysis::Token* token : tokens) {
    // The unfinished word is searched as a prefix, not as a whole word.
    if (prefix && token->End == static_cast<int64_t>(Match.size())) continue;
    auto term = std::make_unique<TermQuery>(std::string(token->text()));
    term->FieldVal = field;
    // The boost goes on each part because DisjunctionQuery does not apply its own.
    term->BoostVal = Boost();
    plan.terms.push_back(std::move(term));
  }
  if (prefix) {
    plan.prefix = std::make_unique<PrefixQuery>(std::move(*prefix));
    plan.prefix->FieldVal = field;
    plan.prefix->BoostVal = Boost();
    plan.prefix->MaxExpansions = MaxExpansions;
  }
  return plan;
}

errors::Result<SearcherPtr> AsYouTypeQuery::Searcher(
    index::IndexReader& reader, const mapping::IndexMapping& mapping,
    const SearcherOptions& options) const {
  auto plan = MakePlan(mapping);
  if (!plan.ok()) return plan.status();
  if (plan->empty()) {
    return SearcherPtr(std::make_unique<searcher::MatchNoneSearcher>(reader));
  }
  DisjunctionQuery dq;
  dq.Disjuncts.reserve(plan->terms.size() + 1);
  // Moving the queries out empties the plan, which is local to this call. `dq` then owns them and
  // is destroyed on return, so the searchers must not keep pointers to the queries.
  for (auto& term : plan->terms) dq.Disjuncts.push_back(std::move(term));
  if (plan->prefix != nullptr) dq.Disjuncts.push_back(std::move(plan->prefix));
  dq.Min = 1.0;
  dq.BoostVal = Boost();
  return dq.Searcher(reader, mapping, options);
}

std::string AsYouTypeQuery::Plan::ToJSON() const {
  if (empty()) return R"({"match_none":{}})";
  std::string out = R"({"disjuncts":[)";
  bool first = true;
  for (const auto& term : terms) {
    if (!first) out += ',';
    first = false;
    out += term->ToJSON();
  }
  if (prefix != nullptr) {
    // A plan with only a prefix has written nothing yet, so a comma here would break the JSON.
    if (!first) out += ',';
    out += prefix->ToJSON();
  }
  out += R"(],"min":1})";
  return out;
}

std::string AsYouTypeQuery::ToJSON() const {
  nlohmann::ordered_json j;
  j["match_as_you_type"] = Match;
  if (!FieldVal.empty()) j["field"] = FieldVal;
  if (!Analyzer.empty()) j["analyzer"] = Analyzer;
  if (!PrefixAnalyzer.empty()) j["prefix_analyzer"] = PrefixAnalyzer;
  if (BoostVal) j["boost"] = *BoostVal;
  j["min_prefix_length"] = MinPrefixLength;
  j["max_expansions"] = MaxExpansions;
  // Match can hold bytes that are not UTF-8; the replace handler writes U+FFFD for them where the
  // default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::unique_ptr<AsYouTypeQuery> NewAsYouTypeQuery(std::string text) {
  return std::make_unique<AsYouTypeQuery>(std::move(text));
}

}  // namespace trovix::search::query
