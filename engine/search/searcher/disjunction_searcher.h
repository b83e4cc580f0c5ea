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

// Both variants walk their children's cursors: a child's current match
// stays in the child, the score of a document is computed from the
// children's cursor scores (summed in the order of `matching`, as
// DisjunctionQueryScorer sums their records' scores), and hit records are
// taken from the children only for the documents returned. Next and
// NextAboveFloor step the children past a document before returning it;
// the disjunction's own cursor leaves them on it until it moves.

// The list variant; for few children. One thread at a time.
class DisjunctionSliceSearcher final : public Searcher, public Optimizable {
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
  errors::Result<const CursorMatch*> NextCursor(SearchContext& ctx) override;
  errors::Result<const CursorMatch*> AdvanceCursor(
      SearchContext& ctx, const index::IndexInternalID& id) override;
  DocumentMatch* TakeMatch(SearchContext& ctx) override;
  errors::Result<DocumentMatch*> NextAboveFloor(SearchContext& ctx,
                                                double floor, uint64_t max_skip,
                                                uint64_t* skipped) override;
  errors::Result<std::unique_ptr<OptimizableContext>> Optimize(
      std::string_view kind, std::unique_ptr<OptimizableContext> octx) override;

  double query_norm() const { return query_norm_; }
  index::IndexReader& index_reader() const { return index_reader_; }

 private:
  // One child and where its cursor stands.
  struct Child {
    Searcher* searcher = nullptr;
    const CursorMatch* at = nullptr;  // the child's; null when exhausted
    // The first eight bytes of at->ID as a big-endian number, zero-padded:
    // ids whose heads differ compare as their heads do.
    uint64_t id_head = 0;
  };

  // Steps every child once, on the first call.
  errors::Status Init(SearchContext& ctx);
  // Moves child `c` with NextCursor, or with AdvanceCursor to `id`; the
  // steps of the merge, inlined into it.
  [[gnu::always_inline]] inline errors::Status StepChild(SearchContext& ctx,
                                                         Child& c);
  errors::Status AdvanceChild(SearchContext& ctx, Child& c,
                              const index::IndexInternalID& id);
  // Places child `c` where its cursor moved.
  [[gnu::always_inline]] inline errors::Status Place(
      Child& c, const errors::Result<const CursorMatch*>& next);
  // Finds the children on the smallest id. Runs after every step of the
  // merge: inlined into it.
  [[gnu::always_inline]] inline void UpdateMatching();
  // Steps the children on the current document, then UpdateMatching.
  [[gnu::always_inline]] inline errors::Status StepMatching(SearchContext& ctx);
  // Steps past documents fewer than `min` children match.
  errors::Status SkipBelowMin(SearchContext& ctx);
  // Before any move: Init on the first, and when the cursor stands on a
  // document, steps its children past it, as Next would have done. Every
  // road thus steps the children in the same sequence.
  errors::Status LeaveMatch(SearchContext& ctx);
  // The current document's score.
  double MatchingScore() const;
  // The current document's hit record, from the children's records.
  DocumentMatch* MakeMatch(SearchContext& ctx);
  // The cursor on the current document, or null when there is none.
  const CursorMatch* Stand();

  // Set at construction.
  index::IndexReader& index_reader_;
  std::vector<SearcherPtr> searchers_;  // by descending Count
  const scorer::DisjunctionQueryScorer scorer_;
  const int min_;
  double query_norm_ = 0;
  // coords_[m] = m ÷ number of children, the coordination factor of a
  // document m children match.
  std::vector<double> coords_;

  // State of the walk; the lists are sized once at construction.
  std::vector<Child> children_;  // in searchers_ order
  // Positions in children_ of the children on the smallest id; the first
  // matched_ entries are in use.
  std::vector<uint32_t> matching_idxs_;
  size_t matched_ = 0;
  std::vector<DocumentMatch*> matching_;  // records of one MakeMatch
  bool initialized_ = false;
  // The disjunction's cursor stands on the current document (its children
  // have not been stepped past it).
  bool on_match_ = false;
  CursorMatch cursor_;  // views the first matching child's id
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
  errors::Result<const CursorMatch*> NextCursor(SearchContext& ctx) override;
  errors::Result<const CursorMatch*> AdvanceCursor(
      SearchContext& ctx, const index::IndexInternalID& id) override;
  DocumentMatch* TakeMatch(SearchContext& ctx) override;
  errors::Result<DocumentMatch*> NextAboveFloor(SearchContext& ctx,
                                                double floor, uint64_t max_skip,
                                                uint64_t* skipped) override;
  errors::Result<std::unique_ptr<OptimizableContext>> Optimize(
      std::string_view kind, std::unique_ptr<OptimizableContext> octx) override;

  double query_norm() const { return query_norm_; }
  index::IndexReader& index_reader() const { return index_reader_; }

 private:
  // A child and where its cursor stands.
  struct SearcherCurr {
    Searcher* searcher = nullptr;
    const CursorMatch* curr = nullptr;  // the child's; null when exhausted
  };

  errors::Status Init(SearchContext& ctx);
  // Moves the children behind `id` to it, then UpdateMatching.
  errors::Status AdvanceChildren(SearchContext& ctx,
                                 const index::IndexInternalID& id);
  void UpdateMatching();
  // Steps the children on the current document, pushes those not
  // exhausted, then UpdateMatching.
  errors::Status StepMatching(SearchContext& ctx);
  errors::Status SkipBelowMin(SearchContext& ctx);
  errors::Status LeaveMatch(SearchContext& ctx);
  double MatchingScore() const;
  DocumentMatch* MakeMatch(SearchContext& ctx);
  const CursorMatch* Stand();
  void Push(SearcherCurr* sc);
  SearcherCurr* Pop();

  // Set at construction.
  index::IndexReader& index_reader_;
  std::vector<SearcherPtr> searchers_;  // in the order given
  const scorer::DisjunctionQueryScorer scorer_;
  const int min_;
  double query_norm_ = 0;

  // State of the walk; the lists are sized once at construction.
  std::vector<SearcherCurr> currs_;  // one per child
  std::vector<SearcherCurr*> heap_;  // smallest current id on top
  // The children on the current document, in the order they were popped.
  std::vector<SearcherCurr*> matching_currs_;
  std::vector<DocumentMatch*> matching_;  // records of one MakeMatch
  bool initialized_ = false;
  bool on_match_ = false;  // as in the list variant
  CursorMatch cursor_;     // views the first matching child's id
};

}  // namespace trovix::search::searcher
