/*
 * Gives a searcher that matches nothing, whatever the mapping and options, and writes the query as
 * JSON.
 */
#include "engine/search/query/match_none_query.h"

#include <nlohmann/json.hpp>

#include "engine/search/searcher/match_none_searcher.h"

namespace trovix::search::query {

errors::Result<SearcherPtr> MatchNoneQuery::Searcher(
    index::IndexReader& reader, const mapping::IndexMapping&,
    const SearcherOptions&) const {
  return SearcherPtr(searcher::NewMatchNoneSearcher(reader));
}

std::string MatchNoneQuery::ToJSON() const {
  nlohmann::ordered_json j;
  j["match_none"] = nlohmann::ordered_json::object();
  // An absent boost is written as null rather than left out, giving
  // {"match_none":{},"boost":null}.
  j["boost"] = BoostVal ? nlohmann::ordered_json(*BoostVal)
                        : nlohmann::ordered_json(nullptr);
  return j.dump();
}

std::unique_ptr<MatchNoneQuery> NewMatchNoneQuery() {
  return std::make_unique<MatchNoneQuery>();
}

}  // namespace trovix::search::query
