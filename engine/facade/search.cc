/*
 * Builds search requests with their defaults, checks them and renders them as a log line.
 * NewSearchRequest goes through NewSearchRequestOptions, which sets the one-clause score sort that
 * Validate later measures paging keys against. Validate returns the first problem it meets, while
 * String needs no valid request and copes with a missing query.
 */
#include "engine/facade/search.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include <fmt/format.h>

#include "engine/errors/format.h"
#include "engine/search/query/query.h"

namespace trovix {

namespace {
// The query's type name, for log lines.
std::string QueryKind(const search::query::Query& q) {
  const char* mangled = typeid(q).name();
  int status = 0;
  // __cxa_demangle allocates its answer with malloc, so the text is copied into `name` before the
  // free. On failure the mangled name is used, and freeing null does nothing.
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  return name;
}
}  // namespace

SearchRequest NewSearchRequest(std::shared_ptr<const search::query::Query> q) {
  return NewSearchRequestOptions(std::move(q), 10, 0, false);
}

SearchRequest NewSearchRequestOptions(
    std::shared_ptr<const search::query::Query> q, int size, int from,
    bool explain) {
  SearchRequest r;
  r.Query = std::move(q);
  r.Size = size;
  r.From = from;
  r.Explain = explain;
  r.Sort = search::SortOrder::ByScoreDescending();
  return r;
}

errors::Status SearchRequest::Validate() const {
  if (Query == nullptr) return errors::New("search request has no query");
  // Only query types that implement ValidatableQuery are checked; any other passes here.
  if (const auto* v =
          dynamic_cast<const search::query::ValidatableQuery*>(Query.get())) {
    TROVIX_RETURN_IF_ERROR(v->Validate());
  }
  if (Size < 0 || From < 0) {
    return errors::Errorf(
        "search request size and from must not be negative, got {} and {}",
        Size, From);
  }
  if (SearchAfter.has_value() && SearchBefore.has_value()) {
    return errors::New("cannot use search after and search before together");
  }
  // At most one key is set by now. Under the default sort, a two-value key fails with "2 values
  // for 1 sort clauses"; so does a present but empty key, with 0.
  for (const auto* key : {&SearchAfter, &SearchBefore}) {
    if (key->has_value() && (*key)->size() != Sort.size()) {
      return errors::Errorf(
          "search after or before key has {} values for {} sort clauses",
          (*key)->size(), Sort.size());
    }
  }
  if (Facets.has_value()) {
    for (const auto& [name, facet] : *Facets) {
      if (facet.Field.empty()) {
        return errors::Errorf("facet '{}' has no field", name);
      }
      if (facet.Size < 0) {
        return errors::Errorf("facet '{}' has a negative size", name);
      }
    }
  }
  return {};
}

std::string SearchRequest::String() const {
  std::string query_kind = Query != nullptr ? QueryKind(*Query) : "none";
  std::string sort = "[";
  // Score descending followed by an ascending field gives "[-_score field]"; field names are not
  // shown.
  for (size_t x = 0; x < Sort.size(); ++x) {
    if (x > 0) sort += ' ';
    const search::SearchSort& clause = Sort[x];
    sort += clause.RequiresScoring()
                ? (clause.Descending() ? "-_score" : "_score")
                : (clause.Descending() ? "-field" : "field");
  }
  sort += ']';
  std::string out = fmt::format("query {} size {} from {} explain {} sort {}",
                                query_kind, Size, From, Explain, sort);
  if (SearchAfter) out += " search_after " + errors::FormatList(*SearchAfter);
  if (SearchBefore)
    out += " search_before " + errors::FormatList(*SearchBefore);
  return out;
}

}  // namespace trovix
