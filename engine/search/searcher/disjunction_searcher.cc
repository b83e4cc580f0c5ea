/*
 * Merges the cursors of child searchers into one ascending stream of the documents that at least
 * min_ children match, scoring each by the sum of the matching children's scores times the
 * fraction of children that match. One class finds the smallest id by scanning all children, the
 * other keeps them in a heap; newDisjunctionSearcher picks by child count. In both, the children
 * on the smallest id form the current group, and a hit record is made only when MakeMatch takes
 * the children's records. on_match_ tells whether the caller still stands on that group, in which
 * case LeaveMatch steps it at the next call.
 */
#include "engine/search/searcher/disjunction_searcher.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "engine/search/document_match_pool.h"
#include "engine/search/searcher/term_searcher.h"

namespace trovix::search::searcher {
namespace {

// Bytewise three-way comparison of two ids (unsigned bytes, a proper prefix
// first), as IndexInternalID::Compare, without a library call: ids of this
// engine are short keys, and the merge compares them several times per
// posting. Eight bytes at a time, as big-endian words.
inline int CompareIds(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      // On a little-endian machine the first byte loads as the least significant one; swapping
      // makes it the most significant, so that integer order is byte order.
      return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
    }
  }
  for (; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

inline uint64_t LoadBigEndian(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return __builtin_bswap64(x);
}

// The first eight bytes of an id (zero-padded when shorter) as a
// big-endian number: when two ids' heads differ, the heads order them as
// the bytes do; only equal heads need the rest. This engine's ids are keys
// of about a dozen bytes, so the heads decide nearly every comparison of
// the merge but those between children on the same document.
inline uint64_t IdHead(std::string_view id) {
  if (id.size() >= 8) return LoadBigEndian(id.data());
  uint64_t head = 0;
  for (size_t i = 0; i < id.size(); ++i) {
    // d07 becomes 0x6430370000000000. The cast through unsigned char keeps bytes from 0x80 up from
    // sign-extending over the higher bits.
    head |= static_cast<uint64_t>(static_cast<unsigned char>(id[i]))
            << (56 - 8 * i);
  }
  return head;
}

// CompareIds of two ids through their IdHead.
inline int CompareHeadedIds(uint64_t a_head, std::string_view a,
                            uint64_t b_head, std::string_view b) {
  if (a_head != b_head) return a_head < b_head ? -1 : 1;
  // Equal heads do not prove equal ids: ab and ab followed by a zero byte share one head and
  // differ only in length.
  return CompareIds(a, b);
}

// `min` truncated toward zero, saturating instead of overflowing.
int TruncateMin(double min) {
  // NaN passes neither range test below, and casting it to int would be undefined behaviour.
  // Otherwise 1.9 gives 1, -0.5 gives 0 and 1e12 gives the largest int.
  if (std::isnan(min)) return 0;
  if (min >= static_cast<double>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  if (min <= static_cast<double>(std::numeric_limits<int>::min())) {
    return std::numeric_limits<int>::min();
  }
  return static_cast<int>(min);
}

void CloseAll(std::vector<SearcherPtr>& searchers) {
  for (SearcherPtr& s : searchers) {
    if (s) (void)s->Close();
  }
}

errors::Status CloseAllFirstError(std::vector<SearcherPtr>& searchers) {
  errors::Status first;
  for (SearcherPtr& s : searchers) {
    errors::Status err = s->Close();
    if (first.ok() && !err.ok()) first = std::move(err);
  }
  return first;
}

// 1 ÷ √(Σ weights), set on every child.
double computeQueryNorm(std::vector<SearcherPtr>& searchers) {
  double sum = 0.0;
  for (const SearcherPtr& s : searchers) sum += s->Weight();
  double norm = 1.0 / std::sqrt(sum);
  for (SearcherPtr& s : searchers) s->SetQueryNorm(norm);
  return norm;
}

double SumWeights(const std::vector<SearcherPtr>& searchers) {
  double sum = 0.0;
  for (const SearcherPtr& s : searchers) sum += s->Weight();
  return sum;
}

uint64_t SumCounts(const std::vector<SearcherPtr>& searchers) {
  uint64_t sum = 0;
  for (const SearcherPtr& s : searchers) sum += s->Count();
  return sum;
}

size_t PoolSize(const std::vector<SearcherPtr>& searchers) {
  size_t n = searchers.size();
  for (const SearcherPtr& s : searchers) n += s->DocumentMatchPoolSize();
  return n;
}

errors::Result<std::unique_ptr<OptimizableContext>> OptimizeSingleChild(
    std::vector<SearcherPtr>& searchers, std::string_view kind,
    std::unique_ptr<OptimizableContext> octx) {
  if (searchers.size() == 1) {
    if (auto* o = dynamic_cast<Optimizable*>(searchers[0].get())) {
      return o->Optimize(kind, std::move(octx));
    }
  }
  return octx;
}

}  // namespace

// A limit of 0 means no limit. The limit itself is still allowed: with 1024, 1024 clauses pass and
// 1025 do not.
bool tooManyClauses(size_t count, int max_clause_count) {
  return max_clause_count != 0 && count > static_cast<size_t>(max_clause_count);
}

errors::Status tooManyClausesErr(size_t count, int max_clause_count) {
  return errors::Errorf(
      "TooManyClauses[{} > maxClauseCount, which is set to {}]", count,
      max_clause_count);
}

// Asks each child in turn to join one shared context, then wraps the reader it finishes with in a
// term searcher. A null searcher without an error means that the optimisation is not possible. The
// children stay in the caller's vector in every case, so the caller still has to close them or go
// on using them.
errors::Result<SearcherPtr> optimizeCompositeSearcher(
    std::string_view kind, index::IndexReader& index_reader,
    std::vector<SearcherPtr>& searchers, const SearcherOptions& options) {
  std::unique_ptr<OptimizableContext> octx;
  for (SearcherPtr& s : searchers) {
    auto* o = dynamic_cast<Optimizable*>(s.get());
    if (o == nullptr) return SearcherPtr();
    auto next = o->Optimize(kind, std::move(octx));
    if (!next.ok()) return next.status();
    octx = std::move(*next);
    if (octx == nullptr) return SearcherPtr();
  }
  // Still null here only when there were no children.
  if (octx == nullptr) return SearcherPtr();
  auto optimized = octx->Finish();
  if (!optimized.ok()) return optimized.status();
  if (*optimized == nullptr) return SearcherPtr();
  auto ts = newTermSearcherFromReader(index_reader, std::move(*optimized), kind,
                                      "*", 1.0, options);
  if (!ts.ok()) return ts.status();
  return SearcherPtr(std::move(*ts));
}

errors::Result<SearcherPtr> NewDisjunctionSearcher(
    index::IndexReader& index_reader, std::vector<SearcherPtr> searchers,
    double min, const SearcherOptions& options) {
  return newDisjunctionSearcher(index_reader, std::move(searchers), min,
                                options, true);
}

errors::Result<SearcherPtr> newDisjunctionSearcher(
    index::IndexReader& index_reader, std::vector<SearcherPtr> searchers,
    double min, const SearcherOptions& options, bool limit) {
  // The children are ours from here on: whatever fails must close them, or
  // their postings readers would outlive the search unclosed.
  if (limit &&
      tooManyClauses(searchers.size(), options.DisjunctionMaxClauseCount)) {
    errors::Status err =
        tooManyClausesErr(searchers.size(), options.DisjunctionMaxClauseCount);
    CloseAll(searchers);
    return err;
  }
  // A single reader would stand for the union of the children, with no count of how many matched,
  // so a min of 2 could not be enforced on it; 1.9 truncates to 1 and qualifies.
  if (searchers.size() >= 2 && TruncateMin(min) <= 1 &&
      options.Score == kScoreNone && !options.IncludeTermVectors) {
    auto optimized = optimizeCompositeSearcher(
        kDisjunctionUnadorned, index_reader, searchers, options);
    if (!optimized.ok()) {
      CloseAll(searchers);
      return optimized.status();
    }
    if (*optimized != nullptr) {
      // The optimised reader replaces the children.
      CloseAll(searchers);
      return std::move(*optimized);
    }
  }
  // Scanning looks at every child on each step, while a heap costs about log n per moved child,
  // which pays off with many children. A takeover of 10 keeps 10 children on the slice and gives
  // 11 to the heap.
  if (searchers.size() > static_cast<size_t>(options.DisjunctionHeapTakeover)) {
    return SearcherPtr(std::make_unique<DisjunctionHeapSearcher>(
        index_reader, std::move(searchers), min, options));
  }
  return SearcherPtr(std::make_unique<DisjunctionSliceSearcher>(
      index_reader, std::move(searchers), min, options));
}

// ---- DisjunctionSliceSearcher ---------------------------------------------

DisjunctionSliceSearcher::DisjunctionSliceSearcher(
    index::IndexReader& index_reader, std::vector<SearcherPtr> searchers,
    double min, const SearcherOptions& options)
    : index_reader_(index_reader),
      searchers_(std::move(searchers)),
      scorer_(options),
      min_(TruncateMin(min)) {
  // Children with more postings first; equal counts keep their order.
  std::stable_sort(searchers_.begin(), searchers_.end(),
                   [](const SearcherPtr& a, const SearcherPtr& b) {
                     return a->Count() > b->Count();
                   });
  const size_t n = searchers_.size();
  children_.resize(n);
  // Filled after the sort, so that children_[i] and searchers_[i] are the same child.
  for (size_t i = 0; i < n; ++i) children_[i].searcher = searchers_[i].get();
  matching_idxs_.assign(n, 0);
  matching_.reserve(n);
  // One more entry than there are children, so the matched count itself is the index. With four
  // children, coords_[3] is 0.75.
  coords_.reserve(n + 1);
  for (size_t m = 0; m <= n; ++m) {
    // The division DisjunctionQueryScorer makes, done once per count.
    coords_.push_back(static_cast<double>(static_cast<int>(m)) /
                      static_cast<double>(static_cast<int>(n)));
  }
  query_norm_ = computeQueryNorm(searchers_);
}

DisjunctionSliceSearcher::~DisjunctionSliceSearcher() = default;

// Moves one child and records where it stands. The caller must run UpdateMatching once all moves
// are done, since the matching list is stale until then.
inline errors::Status DisjunctionSliceSearcher::StepChild(SearchContext& ctx,
                                                          Child& c) {
  errors::Result<const CursorMatch*> next = c.searcher->NextCursor(ctx);
  return Place(c, next);
}

inline errors::Status DisjunctionSliceSearcher::AdvanceChild(
    SearchContext& ctx, Child& c, const index::IndexInternalID& id) {
  errors::Result<const CursorMatch*> next = c.searcher->AdvanceCursor(ctx, id);
  return Place(c, next);
}

inline errors::Status DisjunctionSliceSearcher::Place(
    Child& c, const errors::Result<const CursorMatch*>& next) {
  if (!next.ok()) {
    c.at = nullptr;
    return next.status();
  }
  c.at = *next;
  // The head is worked out once per move and reused by each comparison until the child moves
  // again.
  if (c.at != nullptr) c.id_head = IdHead(c.at->ID);
  return errors::Status();
}

// Finds the children on the smallest id in one pass. For d03, d01, d01, d05 the list starts as
// {0}; the smaller d01 restarts it as {1}, the second d01 extends it to {1, 2}, and d05 is passed
// by. With all children exhausted matched_ becomes 0, which marks the end.
inline void DisjunctionSliceSearcher::UpdateMatching() {
  size_t matched = 0;
  const Child* smallest = nullptr;
  const size_t n = children_.size();
  for (size_t i = 0; i < n; ++i) {
    const Child& c = children_[i];
    if (c.at == nullptr) continue;
    if (matched != 0) {
      int cmp = CompareHeadedIds(c.id_head, c.at->ID, smallest->id_head,
                                 smallest->at->ID);
      if (cmp > 0) continue;
      if (cmp < 0) matched = 0;
    }
    if (matched == 0) smallest = &c;
    matching_idxs_[matched++] = static_cast<uint32_t>(i);
  }
  matched_ = matched;
}

errors::Status DisjunctionSliceSearcher::Init(SearchContext& ctx) {
  for (Child& c : children_) TROVIX_RETURN_IF_ERROR(StepChild(ctx, c));
  UpdateMatching();
  initialized_ = true;
  return errors::Status();
}

inline errors::Status DisjunctionSliceSearcher::StepMatching(
    SearchContext& ctx) {
  for (size_t k = 0; k < matched_; ++k) {
    TROVIX_RETURN_IF_ERROR(StepChild(ctx, children_[matching_idxs_[k]]));
  }
  UpdateMatching();
  return errors::Status();
}

errors::Status DisjunctionSliceSearcher::SkipBelowMin(SearchContext& ctx) {
  // Clamped before the cast, because a negative min would turn into a huge unsigned number that no
  // group could reach. Zero and one act alike, as a group has at least one child.
  const size_t min = static_cast<size_t>(std::max(min_, 0));
  while (matched_ != 0 && matched_ < min) {
    TROVIX_RETURN_IF_ERROR(StepMatching(ctx));
  }
  return errors::Status();
}

// Works from the cursors alone, so a match can be scored and passed over without a hit record.
// Scores of 2 and 1 from two of four children give 3 * 0.5 = 1.5.
double DisjunctionSliceSearcher::MatchingScore() const {
  double sum = 0.0;
  for (size_t k = 0; k < matched_; ++k) {
    sum += children_[matching_idxs_[k]].at->Score;
  }
  return sum * coords_[matched_];
}

// Turns the current group into one hit record by taking each member's record, scoring them
// together and giving all but the first back to the pool. It does not move the children. Since a
// child's TakeMatch may be called at most once per match, a group may be made into a record only
// once.
DocumentMatch* DisjunctionSliceSearcher::MakeMatch(SearchContext& ctx) {
  matching_.clear();
  for (size_t k = 0; k < matched_; ++k) {
    matching_.push_back(children_[matching_idxs_[k]].searcher->TakeMatch(ctx));
  }
  DocumentMatch* rv = scorer_.Score(ctx, matching_, static_cast<int>(matched_),
                                    static_cast<int>(children_.size()));
  for (size_t k = 1; k < matching_.size(); ++k) {
    ctx.DocumentMatchPool->Put(matching_[k]);
  }
  return rv;
}

// Publishes the current group as this searcher's own cursor. The id is a view into the first
// member's match, so the group must not move until the caller asks for another match; on_match_
// records that this step is still owed.
const CursorMatch* DisjunctionSliceSearcher::Stand() {
  on_match_ = matched_ != 0;
  if (!on_match_) return nullptr;
  cursor_.ID = children_[matching_idxs_[0]].at->ID;
  cursor_.Score = MatchingScore();
  return &cursor_;
}

// Does the step that is owed before anything else moves. The first call loads the children
// instead. When on_match_ is false, the children already stand on an undelivered group, or are at
// the end, and stay there.
errors::Status DisjunctionSliceSearcher::LeaveMatch(SearchContext& ctx) {
  if (!initialized_) return Init(ctx);
  if (!on_match_) return errors::Status();
  on_match_ = false;
  return StepMatching(ctx);
}

errors::Result<DocumentMatch*> DisjunctionSliceSearcher::Next(
    SearchContext& ctx) {
  uint64_t skipped = 0;
  // With max_skip 0 no match can be passed over, so the floor of 0.0 has no effect.
  return NextAboveFloor(ctx, 0.0, 0, &skipped);
}

// Walks the groups until one becomes a record. With floor 1.5, max_skip 2 and scores 1.0, 1.2,
// 0.9, the first two are passed over and the third is returned, as the allowance is used up.
// Groups smaller than min_ are no matches and do not count as skipped.
errors::Result<DocumentMatch*> DisjunctionSliceSearcher::NextAboveFloor(
    SearchContext& ctx, double floor, uint64_t max_skip, uint64_t* skipped) {
  TROVIX_RETURN_IF_ERROR(LeaveMatch(ctx));
  const size_t min = static_cast<size_t>(std::max(min_, 0));
  uint64_t passed = 0;  // matches passed over below the floor
  DocumentMatch* rv = nullptr;
  while (rv == nullptr && matched_ != 0) {
    if (matched_ >= min) {
      // Written as a negated greater-than so that a NaN score counts as below the floor.
      if (passed < max_skip && !(MatchingScore() > floor)) {
        ++passed;
      } else {
        rv = MakeMatch(ctx);
      }
    }
    // Runs after a record was made too: the record is already taken, and on_match_ is false, so
    // the next call starts on the new group without stepping again.
    errors::Status err = StepMatching(ctx);
    if (!err.ok()) {
      // The caller gets only the failure, so a record made just before goes back to the pool here.
      ctx.DocumentMatchPool->Put(rv);
      *skipped += passed;
      return err;
    }
  }
  *skipped += passed;
  return rv;
}

errors::Result<DocumentMatch*> DisjunctionSliceSearcher::Advance(
    SearchContext& ctx, const index::IndexInternalID& id) {
  TROVIX_RETURN_IF_ERROR(LeaveMatch(ctx));
  for (Child& c : children_) {
    // A child at or past id stays, since moving it would drop a match not yet returned. For id
    // d05, a child on d03 or an exhausted one is advanced, one on d07 is not.
    if (c.at != nullptr && CompareIds(c.at->ID, id.view()) >= 0) continue;
    TROVIX_RETURN_IF_ERROR(AdvanceChild(ctx, c, id));
  }
  UpdateMatching();
  return Next(ctx);
}

errors::Result<const CursorMatch*> DisjunctionSliceSearcher::NextCursor(
    SearchContext& ctx) {
  TROVIX_RETURN_IF_ERROR(LeaveMatch(ctx));
  TROVIX_RETURN_IF_ERROR(SkipBelowMin(ctx));
  return Stand();
}

errors::Result<const CursorMatch*> DisjunctionSliceSearcher::AdvanceCursor(
    SearchContext& ctx, const index::IndexInternalID& id) {
  TROVIX_RETURN_IF_ERROR(LeaveMatch(ctx));
  for (Child& c : children_) {
    if (c.at != nullptr && CompareIds(c.at->ID, id.view()) >= 0) continue;
    TROVIX_RETURN_IF_ERROR(AdvanceChild(ctx, c, id));
  }
  UpdateMatching();
  TROVIX_RETURN_IF_ERROR(SkipBelowMin(ctx));
  return Stand();
}

// Leaves on_match_ set, so the following move steps the children off this group.
DocumentMatch* DisjunctionSliceSearcher::TakeMatch(SearchContext& ctx) {
  return MakeMatch(ctx);
}

errors::Status DisjunctionSliceSearcher::Close() {
  return CloseAllFirstError(searchers_);
}

uint64_t DisjunctionSliceSearcher::Count() const {
  return SumCounts(searchers_);
}

size_t DisjunctionSliceSearcher::DocumentMatchPoolSize() const {
  return PoolSize(searchers_);
}

void DisjunctionSliceSearcher::SetQueryNorm(double norm) {
  for (SearcherPtr& s : searchers_) s->SetQueryNorm(norm);
}

double DisjunctionSliceSearcher::Weight() const {
  return SumWeights(searchers_);
}

size_t DisjunctionSliceSearcher::Size() const {
  size_t n = sizeof(*this) + scorer_.Size() + 2 * sizeof(void*);
  for (const SearcherPtr& s : searchers_) n += s->Size();
  n += children_.capacity() * sizeof(Child) +
       matching_idxs_.capacity() * sizeof(uint32_t) +
       matching_.capacity() * sizeof(DocumentMatch*) +
       coords_.capacity() * sizeof(double);
  return n;
}

errors::Result<std::unique_ptr<OptimizableContext>>
DisjunctionSliceSearcher::Optimize(std::string_view kind,
                                   std::unique_ptr<OptimizableContext> octx) {
  return OptimizeSingleChild(searchers_, kind, std::move(octx));
}

// ---- DisjunctionHeapSearcher ----------------------------------------------

DisjunctionHeapSearcher::DisjunctionHeapSearcher(
    index::IndexReader& index_reader, std::vector<SearcherPtr> searchers,
    double min, const SearcherOptions& options)
    : index_reader_(index_reader),
      searchers_(std::move(searchers)),
      scorer_(options),
      min_(TruncateMin(min)) {
  // The size must not change after this, because the heap and the matching list hold plain
  // pointers into currs_.
  currs_.resize(searchers_.size());
  for (size_t i = 0; i < searchers_.size(); ++i) {
    currs_[i].searcher = searchers_[i].get();
  }
  heap_.reserve(searchers_.size());
  matching_currs_.reserve(searchers_.size());
  matching_.reserve(searchers_.size());
  query_norm_ = computeQueryNorm(searchers_);
}

DisjunctionHeapSearcher::~DisjunctionHeapSearcher() = default;

namespace {

// std's heap algorithms keep the greatest element on top; "greater id"
// as the order puts the smallest id there.
struct LaterId {
  template <class SC>
  bool operator()(const SC* a, const SC* b) const {
    // Reads curr through the pointer, so an element must have a match and keep it while it is in
    // the heap: a child is popped before it moves.
    return CompareIds(a->curr->ID, b->curr->ID) > 0;
  }
};

}  // namespace

void DisjunctionHeapSearcher::Push(SearcherCurr* sc) {
  heap_.push_back(sc);
  std::push_heap(heap_.begin(), heap_.end(), LaterId());
}

DisjunctionHeapSearcher::SearcherCurr* DisjunctionHeapSearcher::Pop() {
  std::pop_heap(heap_.begin(), heap_.end(), LaterId());
  SearcherCurr* sc = heap_.back();
  heap_.pop_back();
  return sc;
}

errors::Status DisjunctionHeapSearcher::Init(SearchContext& ctx) {
  heap_.clear();
  for (SearcherCurr& sc : currs_) {
    sc.curr = nullptr;
    errors::Result<const CursorMatch*> next = sc.searcher->NextCursor(ctx);
    if (!next.ok()) return next.status();
    // An exhausted child is not pushed, and so takes no further part in the merge.
    if (*next != nullptr) {
      sc.curr = *next;
      Push(&sc);
    }
  }
  UpdateMatching();
  initialized_ = true;
  return errors::Status();
}

// Takes the children on the smallest id off the heap. With d01, d01 and d04, both d01 children
// move to matching_currs_ and d04 stays on top. Between calls a child with a match is thus in one
// of the two lists, not both.
void DisjunctionHeapSearcher::UpdateMatching() {
  matching_currs_.clear();
  if (heap_.empty()) return;
  SearcherCurr* first = Pop();
  matching_currs_.push_back(first);
  while (!heap_.empty() &&
         CompareIds(heap_.front()->curr->ID, first->curr->ID) == 0) {
    matching_currs_.push_back(Pop());
  }
}

errors::Status DisjunctionHeapSearcher::StepMatching(SearchContext& ctx) {
  for (SearcherCurr* sc : matching_currs_) {
    sc->curr = nullptr;
    errors::Result<const CursorMatch*> next = sc->searcher->NextCursor(ctx);
    if (!next.ok()) return next.status();
    if (*next != nullptr) {
      sc->curr = *next;
      Push(sc);
    }
  }
  // Only now are all live children back in the heap, so the smallest id can be read from its top.
  UpdateMatching();
  return errors::Status();
}

errors::Status DisjunctionHeapSearcher::SkipBelowMin(SearchContext& ctx) {
  const size_t min = static_cast<size_t>(std::max(min_, 0));
  while (!matching_currs_.empty() && matching_currs_.size() < min) {
    TROVIX_RETURN_IF_ERROR(StepMatching(ctx));
  }
  return errors::Status();
}

double DisjunctionHeapSearcher::MatchingScore() const {
  double sum = 0.0;
  // Adds in the order the heap released the children, which can differ from child order and change
  // the last bits of the sum.
  for (const SearcherCurr* sc : matching_currs_) sum += sc->curr->Score;
  // The division DisjunctionQueryScorer makes.
  return sum * (static_cast<double>(static_cast<int>(matching_currs_.size())) /
                static_cast<double>(static_cast<int>(searchers_.size())));
}

DocumentMatch* DisjunctionHeapSearcher::MakeMatch(SearchContext& ctx) {
  matching_.clear();
  for (SearcherCurr* sc : matching_currs_) {
    matching_.push_back(sc->searcher->TakeMatch(ctx));
  }
  DocumentMatch* rv =
      scorer_.Score(ctx, matching_, static_cast<int>(matching_.size()),
                    static_cast<int>(searchers_.size()));
  for (size_t k = 1; k < matching_.size(); ++k) {
    ctx.DocumentMatchPool->Put(matching_[k]);
  }
  return rv;
}

const CursorMatch* DisjunctionHeapSearcher::Stand() {
  on_match_ = !matching_currs_.empty();
  if (!on_match_) return nullptr;
  cursor_.ID = matching_currs_[0]->curr->ID;
  cursor_.Score = MatchingScore();
  return &cursor_;
}

errors::Status DisjunctionHeapSearcher::LeaveMatch(SearchContext& ctx) {
  if (!initialized_) return Init(ctx);
  if (!on_match_) return errors::Status();
  on_match_ = false;
  return StepMatching(ctx);
}

errors::Result<DocumentMatch*> DisjunctionHeapSearcher::Next(
    SearchContext& ctx) {
  uint64_t skipped = 0;
  return NextAboveFloor(ctx, 0.0, 0, &skipped);
}

errors::Result<DocumentMatch*> DisjunctionHeapSearcher::NextAboveFloor(
    SearchContext& ctx, double floor, uint64_t max_skip, uint64_t* skipped) {
  TROVIX_RETURN_IF_ERROR(LeaveMatch(ctx));
  const size_t min = static_cast<size_t>(std::max(min_, 0));
  uint64_t passed = 0;  // matches passed over below the floor
  DocumentMatch* rv = nullptr;
  while (rv == nullptr && !matching_currs_.empty()) {
    if (matching_currs_.size() >= min) {
      if (passed < max_skip && !(MatchingScore() > floor)) {
        ++passed;
      } else {
        rv = MakeMatch(ctx);
      }
    }
    errors::Status err = StepMatching(ctx);
    if (!err.ok()) {
      ctx.DocumentMatchPool->Put(rv);
      *skipped += passed;
      return err;
    }
  }
  *skipped += passed;
  return rv;
}

errors::Result<DocumentMatch*> DisjunctionHeapSearcher::Advance(
    SearchContext& ctx, const index::IndexInternalID& id) {
  TROVIX_RETURN_IF_ERROR(AdvanceChildren(ctx, id));
  return Next(ctx);
}

// Brings each child to its first match at or after id. With children on d02, d05 and d09 and an id
// of d06, the first two come off the heap and are advanced while d09 is not touched; an exhausted
// child is in neither list and is not asked again.
errors::Status DisjunctionHeapSearcher::AdvanceChildren(
    SearchContext& ctx, const index::IndexInternalID& id) {
  TROVIX_RETURN_IF_ERROR(LeaveMatch(ctx));
  // The children on the current document go back to the heap; those behind
  // `id` come off it, move, and go back.
  for (SearcherCurr* sc : matching_currs_) Push(sc);
  // The emptied list now holds the moved children until the loop ends.
  matching_currs_.clear();
  while (!heap_.empty() && CompareIds(heap_.front()->curr->ID, id.view()) < 0) {
    SearcherCurr* sc = Pop();
    sc->curr = nullptr;
    errors::Result<const CursorMatch*> next =
        sc->searcher->AdvanceCursor(ctx, id);
    if (!next.ok()) return next.status();
    if (*next != nullptr) {
      sc->curr = *next;
      matching_currs_.push_back(sc);
    }
  }
  for (SearcherCurr* sc : matching_currs_) Push(sc);
  UpdateMatching();
  return errors::Status();
}

errors::Result<const CursorMatch*> DisjunctionHeapSearcher::NextCursor(
    SearchContext& ctx) {
  TROVIX_RETURN_IF_ERROR(LeaveMatch(ctx));
  TROVIX_RETURN_IF_ERROR(SkipBelowMin(ctx));
  return Stand();
}

errors::Result<const CursorMatch*> DisjunctionHeapSearcher::AdvanceCursor(
    SearchContext& ctx, const index::IndexInternalID& id) {
  TROVIX_RETURN_IF_ERROR(AdvanceChildren(ctx, id));
  // The group found may be too small, so the cursor can land on a later document than the first
  // one a child matches.
  TROVIX_RETURN_IF_ERROR(SkipBelowMin(ctx));
  return Stand();
}

DocumentMatch* DisjunctionHeapSearcher::TakeMatch(SearchContext& ctx) {
  return MakeMatch(ctx);
}

errors::Status DisjunctionHeapSearcher::Close() {
  return CloseAllFirstError(searchers_);
}

uint64_t DisjunctionHeapSearcher::Count() const {
  return SumCounts(searchers_);
}

size_t DisjunctionHeapSearcher::DocumentMatchPoolSize() const {
  return PoolSize(searchers_);
}

void DisjunctionHeapSearcher::SetQueryNorm(double norm) {
  for (SearcherPtr& s : searchers_) s->SetQueryNorm(norm);
}

double DisjunctionHeapSearcher::Weight() const {
  return SumWeights(searchers_);
}

size_t DisjunctionHeapSearcher::Size() const {
  size_t n = sizeof(*this) + scorer_.Size() + 2 * sizeof(void*);
  for (const SearcherPtr& s : searchers_) n += s->Size();
  n += currs_.capacity() * sizeof(SearcherCurr) +
       (heap_.capacity() + matching_currs_.capacity()) * sizeof(void*) +
       matching_.capacity() * sizeof(DocumentMatch*);
  return n;
}

errors::Result<std::unique_ptr<OptimizableContext>>
DisjunctionHeapSearcher::Optimize(std::string_view kind,
                                  std::unique_ptr<OptimizableContext> octx) {
  return OptimizeSingleChild(searchers_, kind, std::move(octx));
}

}  // namespace trovix::search::searcher
