// The facade's search records: what a caller asks for (SearchRequest) and
// what it gets back (SearchResult with its SearchStatus).
//
// The request's Query is shared read-only; the engine never changes it. A
// SearchResult owns its hits.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/errors/status.h"
#include "engine/search/document_match.h"
#include "engine/search/sort.h"

namespace trovix::search::query {
class Query;
}

namespace trovix {

// Which fields to highlight, and with which highlighter style.
struct HighlightRequest {
  std::optional<std::string> Style;
  std::vector<std::string> Fields;
};

// One facet: count the terms of `Field`, keeping the `Size` most frequent.
struct FacetRequest {
  int Size = 0;
  std::string Field;
};
using FacetsRequest = std::map<std::string, FacetRequest>;

// A search to run. A plain record: copies share the Query.
struct SearchRequest {
  std::shared_ptr<const search::query::Query> Query;
  int Size = 0;  // most hits to return
  int From = 0;  // hits to skip before the first returned
  std::optional<HighlightRequest> Highlight;
  // Stored fields to load into each hit.
  std::vector<std::string> Fields;
  std::optional<FacetsRequest> Facets;
  bool Explain = false;
  search::SortOrder Sort;
  bool IncludeLocations = false;
  // Scoring mode; empty is the default TF-IDF scoring, "none" switches it off.
  std::string Score;
  // Sort key (one value per Sort clause) after which hits start, or before
  // which they stop.
  std::optional<std::vector<std::string>> SearchAfter;
  std::optional<std::vector<std::string>> SearchBefore;

  // Checks what a search cannot run with: a missing query, both paging keys
  // at once, a paging key whose length differs from the number of sort
  // clauses, a negative size or offset. The search itself does not call it.
  errors::Status Validate() const;

  // A one-line description for logs: query kind, size, from, sort, paging.
  std::string String() const;
};

// NewSearchRequestOptions with size 10, from 0 and no explanations.
SearchRequest NewSearchRequest(std::shared_ptr<const search::query::Query> q);

// A request for `size` hits after the `from` best, sorted by score
// descending, with nothing else asked for.
SearchRequest NewSearchRequestOptions(
    std::shared_ptr<const search::query::Query> q, int size, int from,
    bool explain);

// How many indexes took part in a search and how they fared.
struct SearchStatus {
  int Total = 0;
  int Failed = 0;
  int Successful = 0;
  // Index name to its failure; empty when none failed.
  std::map<std::string, errors::Status> Errors;
};

// The answer to a SearchRequest.
struct SearchResult {
  SearchStatus Status;
  SearchRequest Request;
  // At most Request.Size hits, in Request.Sort order; each has its external
  // ID and its Score.
  std::vector<search::DocumentMatch> Hits;
  // Documents that matched, including those not returned.
  uint64_t Total = 0;
  // Highest score among all matching documents; 0 when none matched.
  double MaxScore = 0;
  // From taking the index's lock to the end of collection.
  std::chrono::nanoseconds Took{0};
  // Facet results by name; absent when no facets were requested.
  std::optional<std::map<std::string, std::string>> Facets;
};

}  // namespace trovix
