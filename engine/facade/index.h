// trovix, the embedded full-text search engine: the facade.
//
// An `Index` is the handle callers hold: they add or replace documents with
// IndexDocument and run SearchRequests with Search. Underneath, the index
// mapping (engine/mapping/) turns each value into a Document, an index type
// registered by name (engine/index/; "upside_down" by default) turns
// documents into rows of a key-value store registered by name
// (engine/index/store/; the in-memory "treap" store for NewMemOnly), and the
// search subsystem (engine/search/) turns a query into ranked hits over a
// snapshot reader. The process-wide defaults, the analysis queue and the
// statistics registry are in config.h and index_stats.h; the numbered errors
// in error.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/context/context.h"
#include "engine/errors/result.h"
#include "engine/errors/status.h"
#include "engine/facade/error.h"
#include "engine/facade/index_stats.h"
#include "engine/facade/search.h"

namespace trovix::index {
class Index;
}
namespace trovix::mapping {
class IndexMappingImpl;
}

namespace trovix {

// The facade's index handle. Thread-safe: any number of IndexDocument and
// Search calls may run at once; Close excludes them. Every operation on a
// closed handle fails with ErrorIndexClosed.
class Index {
 public:
  virtual ~Index() = default;

  // Adds the document `id` made from `data` by the index mapping, or replaces
  // the document that has the same id. Fails with ErrorEmptyID for an empty
  // id, with the mapping's error when `data` cannot be mapped (the index is
  // then unchanged), or with the inner index's error.
  virtual errors::Status IndexDocument(std::string_view id,
                                       const nlohmann::json& data) = 0;

  // One document of IndexTexts: its id and its text, a bare string value.
  // Both views must stay valid until IndexTexts returns.
  struct Text {
    std::string_view id;
    std::string_view text;
  };
  // Supplies the document at a position, 0 to count - 1: any number of
  // times, possibly from several threads at once and on other threads than
  // IndexTexts' caller, so it only reads what it is given.
  using TextSource = std::function<Text(size_t n)>;
  // Receives the outcome of the document at a position, in order, on the
  // thread that called IndexTexts.
  using TextOutcome = std::function<void(size_t n, const errors::Status& st)>;
  // Indexes `count` documents with the effect of one IndexDocument(id, text
  // as a JSON string) call per document, one after the other in order, and
  // passes each call's outcome to `outcome` in the same order. Into an index
  // that holds no document yet the documents go as one bulk build (mapped
  // and analysed on the CPUs the process may use, their rows sorted once
  // and loaded into the store's read-optimised form); otherwise one by one.
  // Fails, with no outcome passed, when the documents cannot be indexed at
  // all: the index is closed or memory runs out (a worker thread that
  // cannot be started only leaves its share to the threads there are). The
  // index is then unusable for answers and is to be dropped.
  virtual errors::Status IndexTexts(size_t count, const TextSource& source,
                                    const TextOutcome& outcome) = 0;

  // SearchInContext with the background context.
  virtual errors::Result<SearchResult> Search(const SearchRequest& req) = 0;

  // Runs `req` on a snapshot of the index. `ctx` may cancel the search (its
  // reason is returned) and may hold the memory-estimate callbacks under
  // kSearchQueryStartCallbackKey and kSearchQueryEndCallbackKey.
  // Facets, highlighting and stored-field loading are not supported: a
  // request asking for them fails with a message saying so.
  virtual errors::Result<SearchResult> SearchInContext(
      const context::ContextPtr& ctx, const SearchRequest& req) = 0;

  // Number of documents in the index.
  virtual errors::Result<uint64_t> DocCount() const = 0;

  // The inner index, for direct access (its reader, its internal values).
  // The pointer lives as long as the handle and is not to be used after
  // Close.
  virtual errors::Result<index::Index*> Advanced() const = 0;

  // The mapping the index was created with; shared read-only.
  virtual std::shared_ptr<const mapping::IndexMappingImpl> Mapping() const = 0;

  // The index's name; empty for an in-memory index.
  virtual const std::string& Name() const = 0;

  // The handle's search counters; they live as long as the handle.
  virtual const IndexStat& Stats() const = 0;

  // The inner index's own statistics map as a JSON object.
  virtual nlohmann::json StatsMap() const = 0;

  // Unregisters the statistics, marks the handle closed and closes the inner
  // index, returning its error. A second Close fails with ErrorIndexClosed.
  virtual errors::Status Close() = 0;
};

// Context keys of the memory-estimate callbacks. A start callback is stored
// as SearchQueryStartCallback, an end callback as SearchQueryEndCallback.
inline constexpr context::Key kSearchQueryStartCallbackKey{
    "trovix.searchQueryCallbackKey", "_search_query_start_callback_key"};
inline constexpr context::Key kSearchQueryEndCallbackKey{
    "trovix.searchQueryCallbackKey", "_search_query_end_callback_key"};
// Called before collection with the search's estimated memory in bytes; an
// error ends the search with that error.
using SearchQueryStartCallback = std::function<errors::Status(uint64_t size)>;
// Called when the search ends, with the same estimate.
using SearchQueryEndCallback = std::function<errors::Status(uint64_t size)>;

// An in-memory index over `mapping` with the configuration's default index
// type and in-memory store and no store settings.
errors::Result<std::unique_ptr<Index>> NewMemOnly(
    std::shared_ptr<const mapping::IndexMappingImpl> mapping);

}  // namespace trovix
