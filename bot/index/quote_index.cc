/*
 * Builds an in-memory engine index over the quotes and answers queries from it. Building feeds the
 * engine first and only then moves the catalogue into the QuoteIndex, whose constructor maps each
 * key to a position. Both searches go through RunQuery, which picks the query type from the
 * profile, and then turn hit identifiers back into quotes through the key map. The profile used
 * for building must also be the one used for searching, so it is stored beside the index.
 */
#include "bot/index/quote_index.h"

#include <cmath>
#include <new>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bot/logger.h"
#include "engine/analysis/analyzer/fr/fr.h"
#include "engine/facade/index.h"
#include "engine/facade/search.h"
#include "engine/mapping/index_mapping.h"
#include "engine/search/explanation.h"
#include "engine/search/query/as_you_type_query.h"
#include "engine/search/query/match_query.h"

namespace quotebot {

namespace {

// The number of hits Search asks for. RunQuery also compares against it to choose how the request
// is built.
constexpr int kBotRequestSize = 10;

// The explanation tree as compact JSON, values with 17 significant digits so
// that they read back exactly (NaN and infinities, which JSON cannot hold,
// as null).
void AppendExplanationJSON(const trovix::search::Explanation& e,
                           std::string& out) {
  out += "{\"value\":";
  if (std::isfinite(e.Value)) {
    out += fmt::format("{:.17g}", e.Value);
  } else {
    out += "null";
  }
  out += ",\"message\":";
  // By default dump() throws on invalid UTF-8; the replace handler substitutes U+FFFD instead, so
  // a bad message cannot abort the answer. The -1 keeps the output on one line.
  out += nlohmann::json(e.Message).dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!e.Children.empty()) {
    out += ",\"children\":[";
    bool first = true;
    for (const auto& child : e.Children) {
      // Skipped before the comma logic, so a null child leaves no stray comma: null, A, B is
      // written as [A,B].
      if (child == nullptr) continue;
      if (!first) out += ',';
      first = false;
      AppendExplanationJSON(*child, out);
    }
    out += ']';
  }
  out += '}';
}

}  // namespace

QuoteIndex::QuoteIndex(std::unique_ptr<trovix::Index> index,
                       std::vector<Quote> videos, Profile profile)
    : index(std::move(index)), Videos(std::move(videos)), profile_(profile) {
  videoByKey.reserve(Videos.size());
  for (size_t pos = 0; pos < Videos.size(); ++pos) {
    // Overwriting lets the last record of a repeated key win, as it does in the engine. With keys
    // a, b, a the map holds a at 2 and b at 1, while Videos keeps all three.
    videoByKey.insert_or_assign(Videos[pos].YoutubeKey, pos);
  }
}

// Defined here because the header only forward-declares trovix::Index, and unique_ptr needs the
// complete type to delete it.
QuoteIndex::~QuoteIndex() = default;

trovix::errors::Result<uint64_t> QuoteIndex::DocumentCount() const {
  return index->DocCount();
}

const Quote* QuoteIndex::Find(const std::string& key) const {
  auto it = videoByKey.find(key);
  // The pointer leads into Videos and stays valid for the life of this object, since that vector
  // is not changed after construction.
  return it == videoByKey.end() ? nullptr : &Videos[it->second];
}

trovix::errors::Result<std::unique_ptr<QuoteIndex>> indexQuotes(
    const std::vector<Quote>& quotes, Profile profile) {
  // The explicit temporary copy selects the rvalue overload; passing `quotes` itself would call
  // this function again without end.
  return indexQuotes(std::vector<Quote>(quotes), profile);
}

trovix::errors::Result<std::unique_ptr<QuoteIndex>> indexQuotes(
    std::vector<Quote>&& quotes, Profile profile) {
  std::shared_ptr<trovix::mapping::IndexMappingImpl> mapping =
      trovix::mapping::NewIndexMapping();
  // The argument "french" does not turn on French analysis in the standard branch: there "cafe"
  // still fails to find "café". Only kFrench selects the `fr` analyzer.
  mapping->DefaultAnalyzer =
      profile == Profile::kFrench
          ? std::string(trovix::analysis::analyzer::fr::kName)
          : mapping->FieldAnalyzer("french");

  auto index = trovix::NewMemOnly(mapping);
  if (!index.ok()) {
    return trovix::errors::Wrap(index.status(), "Could not creat index: ");
  }
  try {
    // Indexed in catalogue order, as one IndexDocument call per quote would;
    // a failure is logged, not returned, and the quote stays in the key map.
    // A build that could not be done at all (memory, threads) is returned.
    trovix::errors::Status built = (*index)->IndexTexts(
        quotes.size(),
        [&quotes](size_t n) {
          return trovix::Index::Text{quotes[n].YoutubeKey, quotes[n].Quote};
        },
        [&quotes](size_t n, const trovix::errors::Status& err) {
          if (!err.ok()) log::Printf("Error indexing {}\n", quotes[n].Quote);
        });
    if (!built.ok()) return built;
    // Plain `new` because the constructor is private: this function is a friend, std::make_unique
    // is not.
    return std::unique_ptr<QuoteIndex>(
        new QuoteIndex(std::move(*index), std::move(quotes), profile));
  } catch (const std::bad_alloc&) {
    // The key map, or a log line: the index is dropped unanswered.
    return trovix::errors::New("cannot build the index: out of memory");
  }
}

namespace {

// The as-you-type query of the "fr" profile: the finished words analysed
// by "fr", the unfinished last one by "fr_prefix".
std::unique_ptr<trovix::search::query::AsYouTypeQuery> FrenchQuery(
    std::string_view text) {
  auto q = trovix::search::query::NewAsYouTypeQuery(std::string(text));
  q->PrefixAnalyzer = std::string(trovix::analysis::analyzer::fr::kPrefixName);
  return q;
}

trovix::errors::Result<trovix::SearchResult> RunQuery(trovix::Index& index,
                                                      Profile profile,
                                                      std::string_view query,
                                                      int size, bool explain) {
  std::shared_ptr<const trovix::search::query::Query> q;
  if (profile == Profile::kFrench) {
    q = FrenchQuery(query);
  } else {
    q = trovix::search::query::NewMatchQuery(std::string(query));
  }
  // The short form passes no size, so kBotRequestSize has to equal the engine's default. Changing
  // the constant alone would make Search still return the default number of hits.
  trovix::SearchRequest req =
      size == kBotRequestSize && !explain
          ? trovix::NewSearchRequest(std::move(q))
          : trovix::NewSearchRequestOptions(std::move(q), size, 0, explain);
  auto result = index.Search(req);
  if (!result.ok()) {
    return trovix::errors::Wrap(result.status(), "Request error ");
  }
  return result;
}

}  // namespace

trovix::errors::Result<std::vector<Quote>> QuoteIndex::Search(
    std::string_view query) const {
  auto result = RunQuery(*index, profile_, query, kBotRequestSize, false);
  if (!result.ok()) return result.status();
  std::vector<Quote> answer;
  answer.reserve(result->Hits.size());
  for (const auto& hit : result->Hits) {
    // A hit whose key is not in the map is dropped. Quotes are copied, so the answer does not
    // depend on the index staying alive.
    if (const Quote* q = Find(hit.ID)) answer.push_back(*q);
  }
  if (answer.empty()) return trovix::errors::New("Quote not found");
  return answer;
}

trovix::errors::Result<QuoteSearchResult> QuoteIndex::SearchHits(
    std::string_view query, int size, bool explain) const {
  if (size <= 0) {
    return trovix::errors::Errorf("Request error size must be positive, not {}",
                                  size);
  }
  auto result = RunQuery(*index, profile_, query, size, explain);
  if (!result.ok()) return result.status();
  QuoteSearchResult out;
  if (profile_ == Profile::kFrench) {
    // RunQuery has given its query away to the request, so an equal one is built here just to
    // describe it. Using FrenchQuery in both places keeps the description in step with what ran.
    auto plan = FrenchQuery(query)->MakePlan(*index->Mapping());
    if (!plan.ok())
      return trovix::errors::Wrap(plan.status(), "Request error ");
    out.query_json = plan->ToJSON();
  }
  // The total counts matches, not returned hits: 15 matching quotes with a `size` of 10 give a
  // total of 15 and ten hits.
  out.total = result->Total;
  out.max_score = result->MaxScore;
  out.took_ns = result->Took.count();
  out.hits.reserve(result->Hits.size());
  for (const auto& hit : result->Hits) {
    const Quote* q = Find(hit.ID);
    if (q == nullptr) continue;
    QuoteHit h;
    h.quote = *q;
    h.id = hit.ID;
    h.score = hit.Score;
    if (explain && hit.Expl != nullptr) {
      AppendExplanationJSON(*hit.Expl, h.explanation_json);
    }
    out.hits.push_back(std::move(h));
  }
  return out;
}

}  // namespace quotebot
