/*
 * Turns a term query into a searcher over a reader, and into JSON. Both are const, so one query
 * can serve repeated searches.
 */
#include "engine/search/query/term_query.h"

#include <nlohmann/json.hpp>

#include "engine/mapping/index_mapping.h"
#include "engine/search/searcher/term_searcher.h"

namespace trovix::search::query {

errors::Result<SearcherPtr> TermQuery::Searcher(
    index::IndexReader& reader, const mapping::IndexMapping& mapping,
    const SearcherOptions& options) const {
  std::string field =
      FieldVal.empty() ? mapping.DefaultSearchField() : FieldVal;
  auto s = searcher::NewTermSearcher(reader, Term, std::move(field), Boost(),
                                     options);
  // A failed result holds no searcher, so its status must leave before the dereference below.
  if (!s.ok()) return s.status();
  return SearcherPtr(std::move(*s));
}

std::string TermQuery::ToJSON() const {
  nlohmann::ordered_json j;
  j["term"] = Term;
  if (!FieldVal.empty()) j["field"] = FieldVal;
  if (BoostVal) j["boost"] = *BoostVal;
  // Bytes that are not valid UTF-8 become U+FFFD; the library's default handler would throw on
  // them.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::unique_ptr<TermQuery> NewTermQuery(std::string term) {
  return std::make_unique<TermQuery>(std::move(term));
}

}  // namespace trovix::search::query
