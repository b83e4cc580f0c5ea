// Disjunction searchers: the documents that at least `min` of the children
// match, in ascending internal-id order, scored by DisjunctionQueryScorer.
//
// Two variants give the same hits: DisjunctionSliceSearcher scans its
// children for the smallest id at every step, DisjunctionHeapSearcher keeps
// them in a min-heap; the heap takes over above the options'
// DisjunctionHeapTakeover children. Both own their children and close them
// all in Close.
//
// Construction also computes the query norm 1 ÷ √(Σ children's weights) and
// sets it on every child, which fixes every term scorer's query weight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/errors/result.h"
#include "engine/index/index.h"
#include "engine/search/scorer/disjunction_query_scorer.h"
#include "engine/search/searcher.h"

namespace trovix::search::searcher {

class TermSearcher;

// The optimisation kind a disjunction asks for when scoring is off.
inline constexpr std::string_view kDisjunctionUnadorned =
    "disjunction:unadorned";

// A disjunction of `searchers` (the children, whose ownership passes to the
// result also on failure: a failed construction closes them). `min` is
// truncated toward zero. Fails with "TooManyClauses[%d > maxClauseCount,
// which is set to %d]" when options.DisjunctionMaxClauseCount is set and
// exceeded.
errors::Result<SearcherPtr> NewDisjunctionSearcher(
    index::IndexReader& index_reader, std::vector<SearcherPtr> searchers,
    double min, const SearcherOptions& options);

// The same, with the clause limit applied only when `limit`.
errors::Result<SearcherPtr> newDisjunctionSearcher(
    index::IndexReader& index_reader, std::vector<SearcherPtr> searchers,
    double min, const SearcherOptions& options, bool limit);

// True when `max_clause_count` (a DisjunctionMaxClauseCount) is set and
// `count` exceeds it.
bool tooManyClauses(size_t count, int max_clause_count);
// The error of tooManyClauses.
errors::Status tooManyClausesErr(size_t count, int max_clause_count);

// Asks every searcher, in order, to join the optimisation `kind`; when all
// accept and the index turns the result into one postings reader, answers a
// term searcher over it (the term `kind` in the field "*", boost 1).
// Answers null when the optimisation is not possible.
errors::Result<SearcherPtr> optimizeCompositeSearcher(
    std::string_view kind, index::IndexReader& index_reader,
    std::vector<SearcherPtr>& searchers, const SearcherOptions& options);

// The list variant; for few children. One thread at a time.
//
// When every child is a term searcher and neither explanations nor the
// "none" scoring are asked for (the match query's road), the children's
// postings are merged directly: each child's current posting stays in the
// child, scores are computed only for the documents a match is made of, and
// one hit record is taken from the pool per returned match instead of one
// per posting. The hits, their scores (summed in the same child order) and
// their locations are those of the general walk over the children's matches.
//
// On that walk it is also a FloorSearcher: a match whose score is not above
// the collector's floor is counted and passed over before any hit record is
// taken for it.
class DisjunctionSliceSearcher final : public Searcher,
                                       public Optimizable,
                                       public FloorSearcher {
 public:
  // Use NewDisjunctionSearcher; this one assumes the limit has been checked.
  DisjunctionSliceSearcher(index::IndexReader& index_reader,
                           std::vector<SearcherPtr> searchers, double min,
                           const SearcherOptions& options);
  ~DisjunctionSliceSearcher() override;

  errors::Result<DocumentMatch*> Advance(
      SearchContext& ctx, const index::IndexInternalID& id) override;
  errors::Status Close() override;
  uint64_t Count() const override;
  size_t DocumentMatchPoolSize() const override;
  int Min() const override { return min_; }
  errors::Result<DocumentMatch*> Next(SearchContext& ctx) override;
  void SetQueryNorm(double norm) override;
  size_t Size() const override;
  double Weight() const override;
  errors::Result<std::unique_ptr<OptimizableContext>> Optimize(
      std::string_view kind, std::unique_ptr<OptimizableContext> octx) override;
  // Passes over matches only on the posting-level walk; otherwise Next.
  errors::Result<DocumentMatch*> NextAboveFloor(SearchContext& ctx,
                                                double floor, uint64_t max_skip,
                                                uint64_t* skipped) override;

  double query_norm() const { return query_norm_; }
  index::IndexReader& index_reader() const { return index_reader_; }

 private:
  errors::Status initSearchers(SearchContext& ctx);
  void updateMatches();

  // The posting-level walk (see the class comment).
  errors::Status initPostings();
  // Runs after every step of the merge: inlined into it.
  [[gnu::always_inline]] inline void updatePostingMatches();
  // The next match, passing over at most `max_skip` whose score is not
  // above `floor` (counted in *skipped).
  errors::Result<DocumentMatch*> NextMerged(SearchContext& ctx, double floor,
                                            uint64_t max_skip,
                                            uint64_t* skipped);
  errors::Result<DocumentMatch*> AdvanceMerged(
      SearchContext& ctx, const index::IndexInternalID& id);

  // Set at construction.
  index::IndexReader& index_reader_;
  std::vector<SearcherPtr> searchers_;  // by descending Count
  const scorer::DisjunctionQueryScorer scorer_;
  const int min_;
  double query_norm_ = 0;
  // One child of the posting-level walk. `id` views the current posting's
  // id, held by the child; valid until the child steps.
  struct MergeChild {
    TermSearcher* searcher = nullptr;
    const index::TermFieldDoc* posting = nullptr;  // null when exhausted
    std::string_view id;
    // The first eight bytes of `id` as a big-endian number, zero-padded:
    // ids whose heads differ compare as their heads do.
    uint64_t id_head = 0;
    double idf = 0;           // the child scorer's, copied for the hot loop
    double query_weight = 0;  // likewise; refreshed by SetQueryNorm
  };
  // Steps child `c` with `step` (NextPosting or AdvancePosting).
  template <class Step>
  errors::Status StepChild(MergeChild& c, Step step);

  // The children in searchers_ order when the postings are merged directly;
  // empty otherwise.
  std::vector<MergeChild> merge_;
  // Positions in merge_ of the children on the smallest id; the first
  // merge_matched_ entries are in use.
  std::vector<uint32_t> merge_matching_;
  size_t merge_matched_ = 0;
  // coords_[m] = m ÷ number of children, the coordination factor of a
  // document m children match.
  std::vector<double> coords_;

  // State of the walk; the lists are sized once at construction.
  std::vector<DocumentMatch*> currs_;  // per child; null when exhausted
  std::vector<DocumentMatch*> matching_;
  std::vector<size_t> matching_idxs_;
  bool initialized_ = false;
};

// The heap variant; for many children. One thread at a time.
class DisjunctionHeapSearcher final : public Searcher, public Optimizable {
 public:
  // Use NewDisjunctionSearcher; this one assumes the limit has been checked.
  DisjunctionHeapSearcher(index::IndexReader& index_reader,
                          std::vector<SearcherPtr> searchers, double min,
                          const SearcherOptions& options);
  ~DisjunctionHeapSearcher() override;

  errors::Result<DocumentMatch*> Advance(
      SearchContext& ctx, const index::IndexInternalID& id) override;
  errors::Status Close() override;
  uint64_t Count() const override;
  size_t DocumentMatchPoolSize() const override;
  int Min() const override { return min_; }
  errors::Result<DocumentMatch*> Next(SearchContext& ctx) override;
  void SetQueryNorm(double norm) override;
  size_t Size() const override;
  double Weight() const override;
  errors::Result<std::unique_ptr<OptimizableContext>> Optimize(
      std::string_view kind, std::unique_ptr<OptimizableContext> octx) override;

  double query_norm() const { return query_norm_; }
  index::IndexReader& index_reader() const { return index_reader_; }

 private:
  // A child and its current, unconsumed match.
  struct SearcherCurr {
    Searcher* searcher = nullptr;
    DocumentMatch* curr = nullptr;
  };

  errors::Status initSearchers(SearchContext& ctx);
  void updateMatches();
  void Push(SearcherCurr* sc);
  SearcherCurr* Pop();

  // Set at construction.
  index::IndexReader& index_reader_;
  std::vector<SearcherPtr> searchers_;  // in the order given
  const scorer::DisjunctionQueryScorer scorer_;
  const int min_;
  double query_norm_ = 0;

  // State of the walk; the lists are sized once at construction.
  std::vector<SearcherCurr> currs_;   // one per child
  std::vector<SearcherCurr*> heap_;   // smallest current id on top
  std::vector<DocumentMatch*> matching_;
  std::vector<SearcherCurr*> matching_currs_;
  bool initialized_ = false;
};

}  // namespace trovix::search::searcher
