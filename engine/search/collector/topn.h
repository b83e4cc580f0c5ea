// The top-N collector: keeps the best `size` + `skip` hits of a search under
// a sort order and returns the `size` after the `skip` best.
//
// Collect pulls every match from the root searcher in internal-id order,
// counts them, tracks the highest score and offers each to a bounded store:
// a list kept in rank order (insertion from the end) for at most ten wanted
// hits, a heap for more. A match that does not rank before the best hit
// already pushed out of the store is given back to the pool with one
// comparison; under the order [score descending] the searcher is asked to
// pass over such matches without making them (Searcher::NextAboveFloor).
// The store and the pool are sized before the run, so no hit record is
// allocated while collecting.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/context/context.h"
#include "engine/errors/result.h"
#include "engine/errors/status.h"
#include "engine/search/collector.h"
#include "engine/search/document_match.h"
#include "engine/search/document_match_pool.h"
#include "engine/search/search_context.h"
#include "engine/search/sort.h"

namespace trovix::search::collector {

// Cap on size + skip when sizing the store and the pool.
inline constexpr int PreAllocSizeSkipCap = 1000;
// The cancellation context is polled whenever the number of matches
// received so far is a multiple of this (0 included).
inline constexpr uint64_t CheckDoneEvery = 1024;

// The bounded store of the best hits (two variants, chosen by size + skip).
class collectorStore {
 public:
  using Compare =
      std::function<int(const DocumentMatch&, const DocumentMatch&)>;
  // Applied to every returned hit by Final; may fail.
  using Fixup = std::function<errors::Status(DocumentMatch&)>;

  virtual ~collectorStore() = default;
  // Adds `hit`; when more than `size` hits are held, removes and returns the
  // worst one, otherwise returns null.
  virtual DocumentMatch* AddNotExceedingSize(DocumentMatch* hit,
                                             size_t size) = 0;
  // The kept hits after the `skip` best, best first, each passed through
  // `fixup`; the first fixup failure is returned instead.
  virtual errors::Result<DocumentMatchCollection> Final(size_t skip,
                                                        const Fixup& fixup) = 0;
};

// A list in rank order, best first; for small windows.
std::unique_ptr<collectorStore> NewCollectStoreSlice(
    size_t capacity, collectorStore::Compare compare);
// A heap whose top is the worst kept hit; for larger windows.
std::unique_ptr<collectorStore> NewCollectStoreHeap(
    size_t capacity, collectorStore::Compare compare);

// One search, one thread: made with the request's size, offset and order,
// run once by Collect, then read. The returned hits belong to the collector
// and live as long as it does.
class TopNCollector final : public Collector {
 public:
  // Requires: size >= 0, skip >= 0.
  TopNCollector(int size, int skip, SortOrder sort);
  ~TopNCollector() override;
  TopNCollector(const TopNCollector&) = delete;
  TopNCollector& operator=(const TopNCollector&) = delete;

  // Runs the search. Returns ctx's reason when it is already done or
  // becomes done (polled before the first match and every CheckDoneEvery
  // matches), without results. A failure of the searcher, of an id lookup or
  // of the handler stops the run and is returned, also without results.
  errors::Status Collect(const context::Context& ctx, Searcher& searcher,
                         index::IndexReader& reader) override;

  std::optional<search::FacetResults> FacetResults() const override;
  double MaxScore() const override { return max_score_; }
  const DocumentMatchCollection& Results() const override { return results_; }
  void SetFacetsBuilder(std::unique_ptr<FacetsBuilder> builder) override;
  std::chrono::nanoseconds Took() const override { return took_; }
  uint64_t Total() const override { return total_; }
  size_t Size() const override;

  // The size of the store's list: size + skip + 1, with size + skip capped
  // at PreAllocSizeSkipCap.
  size_t BackingSize() const;

 private:
  friend errors::Result<MadeDocumentMatchHandler> MakeTopNDocumentMatchHandler(
      SearchContext& ctx);
  friend std::unique_ptr<TopNCollector> NewTopNCollectorAfter(
      int size, SortOrder sort, const std::vector<std::string>& after);

  // Keeps `d` in the store or gives it back to the pool. Its sort values
  // must be set unless the order is one score clause, in which case they
  // are set here, and only when it is kept.
  errors::Status HandleTopN(SearchContext& ctx, DocumentMatch* d);
  // Everything a match gets before the handler but its sort values: filter
  // visits, total, hit number, maximum score and the external id when
  // needed.
  errors::Status PrepareMatchFields(index::IndexReader& reader,
                                    DocumentMatch& d);
  // Gives `d` its sort values, the shared one of a one-clause score order.
  void SetSortValues(DocumentMatch& d);
  // Gives `d` the shared sort values of a one-clause score order.
  static void SetScoreSort(DocumentMatch& d);
  // The order is one clause, and it sorts by score.
  bool sort_is_score_only() const {
    return sort_.size() == 1 && cached_scoring_[0];
  }
  errors::Status finalizeResults(index::IndexReader& reader);
  int Compare(const DocumentMatch& i, const DocumentMatch& j) const {
    if (by_score_descending_) {
      // SortOrder::Compare for the one-clause order [score descending],
      // inlined: it runs for nearly every match.
      if (i.Score > j.Score) return -1;
      if (i.Score < j.Score) return 1;
      if (i.HitNumber == j.HitNumber) return 0;
      return i.HitNumber > j.HitNumber ? 1 : -1;
    }
    return sort_.Compare(cached_scoring_, cached_desc_, i, j);
  }

  // Set at construction.
  const int size_;
  const int skip_;
  SortOrder sort_;
  std::vector<bool> cached_scoring_;
  std::vector<bool> cached_desc_;
  std::vector<std::string> needed_fields_;
  bool need_doc_ids_ = false;
  bool by_score_descending_ = false;  // the order is [score descending]
  std::unique_ptr<collectorStore> store_;
  std::unique_ptr<DocumentMatch> search_after_;

  // State of the run.
  uint64_t total_ = 0;
  double max_score_ = 0;
  std::chrono::nanoseconds took_{0};
  DocumentMatchCollection results_;
  std::unique_ptr<FacetsBuilder> facets_builder_;
  // Owns every hit record of the run, so results_ outlives Collect.
  std::unique_ptr<DocumentMatchPool> pool_;
  std::unique_ptr<index::DocValueReader> dv_reader_;
  DocumentMatch* lowest_match_outside_results_ = nullptr;
};

// A collector of the `size` hits after the `skip` best under `sort`.
std::unique_ptr<TopNCollector> NewTopNCollector(int size, int skip,
                                                SortOrder sort);

// A collector of the `size` best hits that rank after the sort key `after`
// (one value per clause: the document id for a clause that requires it, the
// score for a score clause).
std::unique_ptr<TopNCollector> NewTopNCollectorAfter(
    int size, SortOrder sort, const std::vector<std::string>& after);

// The collector's own hit handler: keeps each hit in the store of the
// run's TopNCollector (ctx.Collector). Fails when ctx.Collector is not a
// TopNCollector.
errors::Result<MadeDocumentMatchHandler> MakeTopNDocumentMatchHandler(
    SearchContext& ctx);

}  // namespace trovix::search::collector
