// The collector contract: what drives a search over a root searcher, and the
// hook through which a caller may take over the handling of every hit.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/context/context.h"
#include "engine/errors/result.h"
#include "engine/errors/status.h"
#include "engine/index/index.h"
#include "engine/search/document_match.h"
#include "engine/search/search_context.h"
#include "engine/search/searcher.h"

namespace trovix::search {

// Facet results by facet name.
using FacetResults = std::map<std::string, std::any>;

// Facet counting, fed with the indexed terms of every hit of the fields it
// requires.
class FacetsBuilder {
 public:
  virtual ~FacetsBuilder() = default;
  virtual std::vector<std::string> RequiredFields() const = 0;
  virtual void StartDoc() = 0;
  virtual void UpdateVisitor(std::string_view field, std::string_view term) = 0;
  virtual void EndDoc() = 0;
  virtual search::FacetResults Results() const = 0;
  virtual size_t Size() const = 0;
};

// Pulls every match out of a searcher and keeps what the search returns.
// One search, one thread.
class Collector {
 public:
  virtual ~Collector() = default;

  // Runs the search. `ctx` is the search's cancellation context; it is
  // polled without blocking and its reason returned when it is done.
  virtual errors::Status Collect(const context::Context& ctx,
                                 Searcher& searcher,
                                 index::IndexReader& reader) = 0;
  // The facets builder's results; nullopt without a builder.
  virtual std::optional<search::FacetResults> FacetResults() const = 0;
  // Highest score received; 0 when none was positive.
  virtual double MaxScore() const = 0;
  // The hits returned, best first. The records belong to the collector and
  // live as long as it does.
  virtual const DocumentMatchCollection& Results() const = 0;
  // Takes ownership of `builder`.
  virtual void SetFacetsBuilder(std::unique_ptr<FacetsBuilder> builder) = 0;
  // Time spent collecting.
  virtual std::chrono::nanoseconds Took() const = 0;
  // Matches received from the searcher.
  virtual uint64_t Total() const = 0;
  // Estimated bytes held.
  virtual size_t Size() const = 0;
};

// Receives one hit, or null to flush at the end of the run.
using DocumentMatchHandler = std::function<errors::Status(DocumentMatch*)>;

// What a MakeDocumentMatchHandler makes: the handler, and whether every
// match must have its external ID loaded before it reaches the handler.
struct MadeDocumentMatchHandler {
  DocumentMatchHandler Handler;
  bool LoadID = false;
};

// Makes the hit handler of one run from the run's SearchContext.
using MakeDocumentMatchHandler =
    std::function<errors::Result<MadeDocumentMatchHandler>(SearchContext&)>;

// The cancellation-context key under which a caller may place its own
// MakeDocumentMatchHandler (stored as that std::function type) to replace a
// collector's own hit handling.
inline constexpr context::Key MakeDocumentMatchHandlerKey{
    "MakeDocumentMatchHandlerKeyType", "MakeDocumentMatchHandlerKey"};

}  // namespace trovix::search
