// Fuzzes indexing and searching through the facade with arbitrary bytes:
// the input is split at '\n' into documents, the last line being the query
// text. Checks the result's invariants rather than exact answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/facade/index.h"
#include "engine/facade/search.h"
#include "engine/mapping/index_mapping.h"
#include "engine/search/query/match_query.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    fmt::print(stderr, "invariant broken: {}\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  while (!input.empty() && lines.size() < 64) {
    size_t nl = input.find('\n');
    lines.push_back(input.substr(0, nl));
    if (nl == std::string_view::npos) break;
    input.remove_prefix(nl + 1);
  }
  if (lines.empty()) return 0;
  std::string query(lines.back());
  lines.pop_back();

  auto created = trovix::NewMemOnly(trovix::mapping::NewIndexMapping());
  Check(created.ok(), "in-memory index creation");
  trovix::Index& index = **created;
  std::set<std::string> ids;
  for (size_t n = 0; n < lines.size(); ++n) {
    // Ids repeat now and then, so replacements are exercised too.
    std::string id = fmt::format("d{}", n % 7);
    if (index.IndexDocument(id, nlohmann::json(std::string(lines[n]))).ok()) {
      ids.insert(id);
    }
  }
  auto count = index.DocCount();
  Check(count.ok() && *count == ids.size(), "document count");

  trovix::SearchRequest req = trovix::NewSearchRequestOptions(
      trovix::search::query::NewMatchQuery(query), 3, 0, size % 2 == 0);
  auto r = index.Search(req);
  Check(r.ok(), "search of a match query");
  Check(r->Hits.size() <= 3, "at most Size hits");
  Check(r->Total >= r->Hits.size() && r->Total <= ids.size(), "total");
  for (size_t k = 0; k < r->Hits.size(); ++k) {
    Check(ids.count(r->Hits[k].ID) == 1, "hit of an indexed document");
    Check(!(r->Hits[k].Score > r->MaxScore), "score above the maximum");
    if (k > 0) Check(!(r->Hits[k].Score > r->Hits[k - 1].Score), "order");
  }
  return 0;
}
