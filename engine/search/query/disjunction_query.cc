/*
 * Builds one searcher per disjunct and joins them in a disjunction searcher that gets Min.
 * Validate is a separate check that Searcher does not call itself.
 */
#include "engine/search/query/disjunction_query.h"

#include "engine/search/searcher/disjunction_searcher.h"
#include "engine/search/searcher/match_none_searcher.h"

namespace trovix::search::query {

errors::Result<SearcherPtr> DisjunctionQuery::Searcher(
    index::IndexReader& reader, const mapping::IndexMapping& mapping,
    const SearcherOptions& options) const {
  std::vector<SearcherPtr> children;
  children.reserve(Disjuncts.size());
  for (const QueryPtr& q : Disjuncts) {
    auto s = q->Searcher(reader, mapping, options);
    if (!s.ok()) {
      // The results of Close are ignored so that the caller gets the error that stopped the build.
      for (SearcherPtr& c : children) (void)c->Close();
      return s.status();
    }
    // Dropping a child does not lower Min: with Min 2 and three disjuncts, one of them dropped,
    // both remaining children have to match.
    if (queryStringMode &&
        dynamic_cast<searcher::MatchNoneSearcher*>(s->get()) != nullptr) {
      (void)(*s)->Close();
      continue;
    }
    children.push_back(std::move(*s));
  }
  if (children.empty()) {
    return SearcherPtr(searcher::NewMatchNoneSearcher(reader));
  }
  return searcher::NewDisjunctionSearcher(reader, std::move(children), Min,
                                          options);
}

errors::Status DisjunctionQuery::Validate() const {
  // Min may be fractional: 1.5 fails with one disjunct and passes with two.
  if (static_cast<double>(Disjuncts.size()) < Min) {
    return errors::New(
        "disjunction query has fewer than the minimum number of clauses to "
        "satisfy");
  }
  for (const QueryPtr& q : Disjuncts) {
    // Disjuncts that are not a ValidatableQuery give a null pointer here and are skipped.
    if (auto* v = dynamic_cast<const ValidatableQuery*>(q.get())) {
      TROVIX_RETURN_IF_ERROR(v->Validate());
    }
  }
  return errors::Status();
}

void DisjunctionQuery::AddQuery(std::vector<QueryPtr> queries) {
  for (QueryPtr& q : queries) Disjuncts.push_back(std::move(q));
}

std::unique_ptr<DisjunctionQuery> NewDisjunctionQuery(
    std::vector<QueryPtr> disjuncts) {
  return std::make_unique<DisjunctionQuery>(std::move(disjuncts));
}

}  // namespace trovix::search::query
