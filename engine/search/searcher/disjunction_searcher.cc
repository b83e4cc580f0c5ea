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

inline int CompareIds(const index::IndexInternalID& a,
                      const index::IndexInternalID& b) {
  return CompareIds(a.view(), b.view());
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
    head |= static_cast<uint64_t>(static_cast<unsigned char>(id[i]))
            << (56 - 8 * i);
  }
  return head;
}

// CompareIds of two ids through their IdHead.
inline int CompareHeadedIds(uint64_t a_head, std::string_view a,
                            uint64_t b_head, std::string_view b) {
  if (a_head != b_head) return a_head < b_head ? -1 : 1;
  return CompareIds(a, b);
}

// `min` truncated toward zero, saturating instead of overflowing.
int TruncateMin(double min) {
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

bool tooManyClauses(size_t count, int max_clause_count) {
  return max_clause_count != 0 &&
         count > static_cast<size_t>(max_clause_count);
}

errors::Status tooManyClausesErr(size_t count, int max_clause_count) {
  return errors::Errorf(
      "TooManyClauses[{} > maxClauseCount, which is set to {}]", count,
      max_clause_count);
}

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
  currs_.assign(searchers_.size(), nullptr);
  matching_.reserve(searchers_.size());
  matching_idxs_.reserve(searchers_.size());
  query_norm_ = computeQueryNorm(searchers_);

  if (!options.Explain && options.Score != kScoreNone) {
    merge_.reserve(searchers_.size());
    for (const SearcherPtr& s : searchers_) {
      auto* ts = dynamic_cast<TermSearcher*>(s.get());
      if (ts == nullptr) {
        merge_.clear();
        break;
      }
      MergeChild c;
      c.searcher = ts;
      c.idf = ts->scorer().idf();
      c.query_weight = ts->scorer().query_weight();
      merge_.push_back(c);
    }
  }
  if (!merge_.empty()) {
    merge_matching_.assign(merge_.size(), 0);
    coords_.reserve(merge_.size() + 1);
    for (size_t m = 0; m <= merge_.size(); ++m) {
      // The division DisjunctionQueryScorer makes, done once per count.
      coords_.push_back(static_cast<double>(static_cast<int>(m)) /
                        static_cast<double>(static_cast<int>(merge_.size())));
    }
  }
}

DisjunctionSliceSearcher::~DisjunctionSliceSearcher() = default;

errors::Status DisjunctionSliceSearcher::initSearchers(SearchContext& ctx) {
  for (size_t i = 0; i < searchers_.size(); ++i) {
    ctx.DocumentMatchPool->Put(currs_[i]);
    currs_[i] = nullptr;
    auto next = searchers_[i]->Next(ctx);
    if (!next.ok()) return next.status();
    currs_[i] = *next;
  }
  updateMatches();
  initialized_ = true;
  return errors::Status();
}

void DisjunctionSliceSearcher::updateMatches() {
  matching_.clear();
  matching_idxs_.clear();
  for (size_t i = 0; i < currs_.size(); ++i) {
    DocumentMatch* curr = currs_[i];
    if (curr == nullptr) continue;
    if (!matching_.empty()) {
      int c = CompareIds(curr->IndexInternalID, matching_[0]->IndexInternalID);
      if (c > 0) continue;
      if (c < 0) {
        matching_.clear();
        matching_idxs_.clear();
      }
    }
    matching_.push_back(curr);
    matching_idxs_.push_back(i);
  }
}

errors::Result<DocumentMatch*> DisjunctionSliceSearcher::Next(
    SearchContext& ctx) {
  if (!merge_.empty()) {
    uint64_t skipped = 0;
    return NextMerged(ctx, 0.0, 0, &skipped);
  }
  if (!initialized_) TROVIX_RETURN_IF_ERROR(initSearchers(ctx));
  DocumentMatch* rv = nullptr;
  while (rv == nullptr && !matching_.empty()) {
    if (matching_.size() >= static_cast<size_t>(std::max(min_, 0))) {
      rv = scorer_.Score(ctx, matching_, static_cast<int>(matching_.size()),
                         static_cast<int>(searchers_.size()));
    }
    for (size_t i : matching_idxs_) {
      if (currs_[i] != rv) ctx.DocumentMatchPool->Put(currs_[i]);
      currs_[i] = nullptr;
      auto next = searchers_[i]->Next(ctx);
      if (!next.ok()) return next.status();
      currs_[i] = *next;
    }
    updateMatches();
  }
  return rv;
}

errors::Result<DocumentMatch*> DisjunctionSliceSearcher::Advance(
    SearchContext& ctx, const index::IndexInternalID& id) {
  if (!merge_.empty()) return AdvanceMerged(ctx, id);
  if (!initialized_) TROVIX_RETURN_IF_ERROR(initSearchers(ctx));
  for (size_t i = 0; i < searchers_.size(); ++i) {
    if (currs_[i] != nullptr &&
        CompareIds(currs_[i]->IndexInternalID, id) >= 0) {
      continue;
    }
    ctx.DocumentMatchPool->Put(currs_[i]);
    currs_[i] = nullptr;
    auto next = searchers_[i]->Advance(ctx, id);
    if (!next.ok()) return next.status();
    currs_[i] = *next;
  }
  updateMatches();
  return Next(ctx);
}

template <class Step>
errors::Status DisjunctionSliceSearcher::StepChild(MergeChild& c, Step step) {
  c.posting = nullptr;
  c.id = std::string_view();
  errors::Result<const index::TermFieldDoc*> next = step(*c.searcher);
  if (!next.ok()) return next.status();
  c.posting = *next;
  if (c.posting != nullptr) {
    c.id = c.posting->ID.view();
    c.id_head = IdHead(c.id);
  }
  return errors::Status();
}

inline void DisjunctionSliceSearcher::updatePostingMatches() {
  size_t matched = 0;
  const MergeChild* smallest = nullptr;
  const size_t n = merge_.size();
  for (size_t i = 0; i < n; ++i) {
    const MergeChild& c = merge_[i];
    if (c.posting == nullptr) continue;
    if (matched != 0) {
      int cmp =
          CompareHeadedIds(c.id_head, c.id, smallest->id_head, smallest->id);
      if (cmp > 0) continue;
      if (cmp < 0) matched = 0;
    }
    if (matched == 0) smallest = &c;
    merge_matching_[matched++] = static_cast<uint32_t>(i);
  }
  merge_matched_ = matched;
}

errors::Status DisjunctionSliceSearcher::initPostings() {
  for (MergeChild& c : merge_) {
    TROVIX_RETURN_IF_ERROR(
        StepChild(c, [](TermSearcher& ts) { return ts.NextPosting(); }));
  }
  updatePostingMatches();
  initialized_ = true;
  return errors::Status();
}

errors::Result<DocumentMatch*> DisjunctionSliceSearcher::NextAboveFloor(
    SearchContext& ctx, double floor, uint64_t max_skip, uint64_t* skipped) {
  if (merge_.empty()) return Next(ctx);
  return NextMerged(ctx, floor, max_skip, skipped);
}

errors::Result<DocumentMatch*> DisjunctionSliceSearcher::NextMerged(
    SearchContext& ctx, double floor, uint64_t max_skip, uint64_t* skipped) {
  if (!initialized_) TROVIX_RETURN_IF_ERROR(initPostings());
  const size_t min = static_cast<size_t>(std::max(min_, 0));
  uint64_t passed = 0;  // matches passed over below the floor
  DocumentMatch* rv = nullptr;
  while (rv == nullptr && merge_matched_ != 0) {
    const size_t matched = merge_matched_;
    const uint32_t* idx = merge_matching_.data();
    if (matched >= min) {
      // What the term scorers and DisjunctionQueryScorer would make of the
      // children's matches: the first child's id, the children's scores
      // summed in child order from 0, times the coordination factor, and
      // every child's term locations in child order.
      double sum = 0.0;
      bool vectors = false;
      for (size_t k = 0; k < matched; ++k) {
        const MergeChild& c = merge_[idx[k]];
        const index::TermFieldDoc& p = *c.posting;
        sum += scorer::TermQueryScorer::TermScore(p.Freq, p.Norm, c.idf,
                                                  c.query_weight);
        vectors |= !p.Vectors.empty();
      }
      const double score = sum * coords_[matched];
      if (passed < max_skip && !(score > floor)) {
        ++passed;
      } else {
        rv = ctx.DocumentMatchPool->Get();
        rv->IndexInternalID.Append(merge_[idx[0]].id);
        rv->Score = score;
        if (vectors) {
          for (size_t k = 0; k < matched; ++k) {
            const MergeChild& c = merge_[idx[k]];
            if (!c.posting->Vectors.empty()) {
              c.searcher->scorer().AppendLocations(*rv, *c.posting);
            }
          }
        }
      }
    }
    for (size_t k = 0; k < matched; ++k) {
      errors::Status err = StepChild(
          merge_[idx[k]], [](TermSearcher& ts) { return ts.NextPosting(); });
      if (!err.ok()) {
        ctx.DocumentMatchPool->Put(rv);
        *skipped += passed;
        return err;
      }
    }
    updatePostingMatches();
  }
  *skipped += passed;
  return rv;
}

errors::Result<DocumentMatch*> DisjunctionSliceSearcher::AdvanceMerged(
    SearchContext& ctx, const index::IndexInternalID& id) {
  if (!initialized_) TROVIX_RETURN_IF_ERROR(initPostings());
  for (MergeChild& c : merge_) {
    if (c.posting != nullptr && CompareIds(c.id, id.view()) >= 0) continue;
    TROVIX_RETURN_IF_ERROR(StepChild(
        c, [&id](TermSearcher& ts) { return ts.AdvancePosting(id); }));
  }
  updatePostingMatches();
  uint64_t skipped = 0;
  return NextMerged(ctx, 0.0, 0, &skipped);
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
  for (MergeChild& c : merge_) {
    c.query_weight = c.searcher->scorer().query_weight();
  }
}

double DisjunctionSliceSearcher::Weight() const {
  return SumWeights(searchers_);
}

size_t DisjunctionSliceSearcher::Size() const {
  size_t n = sizeof(*this) + scorer_.Size() + 2 * sizeof(void*);
  for (const SearcherPtr& s : searchers_) n += s->Size();
  for (const DocumentMatch* d : currs_) {
    if (d) n += d->Size();
  }
  n += (currs_.capacity() + matching_.capacity()) * sizeof(DocumentMatch*) +
       matching_idxs_.capacity() * sizeof(size_t) +
       merge_.capacity() * sizeof(MergeChild) +
       merge_matching_.capacity() * sizeof(uint32_t) +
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
  currs_.resize(searchers_.size());
  heap_.reserve(searchers_.size());
  matching_.reserve(searchers_.size());
  matching_currs_.reserve(searchers_.size());
  query_norm_ = computeQueryNorm(searchers_);
}

DisjunctionHeapSearcher::~DisjunctionHeapSearcher() = default;

namespace {

// std's heap algorithms keep the greatest element on top; "greater id"
// as the order puts the smallest id there.
struct LaterId {
  template <class SC>
  bool operator()(const SC* a, const SC* b) const {
    return CompareIds(a->curr->IndexInternalID, b->curr->IndexInternalID) > 0;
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

errors::Status DisjunctionHeapSearcher::initSearchers(SearchContext& ctx) {
  heap_.clear();
  for (size_t i = 0; i < searchers_.size(); ++i) {
    SearcherCurr& sc = currs_[i];
    ctx.DocumentMatchPool->Put(sc.curr);
    sc.searcher = searchers_[i].get();
    sc.curr = nullptr;
    auto next = sc.searcher->Next(ctx);
    if (!next.ok()) return next.status();
    if (*next != nullptr) {
      sc.curr = *next;
      Push(&sc);
    }
  }
  updateMatches();
  initialized_ = true;
  return errors::Status();
}

void DisjunctionHeapSearcher::updateMatches() {
  matching_.clear();
  matching_currs_.clear();
  if (heap_.empty()) return;
  SearcherCurr* first = Pop();
  matching_.push_back(first->curr);
  matching_currs_.push_back(first);
  while (!heap_.empty() &&
         CompareIds(heap_.front()->curr->IndexInternalID,
                    first->curr->IndexInternalID) == 0) {
    SearcherCurr* sc = Pop();
    matching_.push_back(sc->curr);
    matching_currs_.push_back(sc);
  }
}

errors::Result<DocumentMatch*> DisjunctionHeapSearcher::Next(
    SearchContext& ctx) {
  if (!initialized_) TROVIX_RETURN_IF_ERROR(initSearchers(ctx));
  DocumentMatch* rv = nullptr;
  while (rv == nullptr && !matching_.empty()) {
    if (matching_.size() >= static_cast<size_t>(std::max(min_, 0))) {
      rv = scorer_.Score(ctx, matching_, static_cast<int>(matching_.size()),
                         static_cast<int>(searchers_.size()));
    }
    for (SearcherCurr* sc : matching_currs_) {
      if (sc->curr != rv) ctx.DocumentMatchPool->Put(sc->curr);
      sc->curr = nullptr;
      auto next = sc->searcher->Next(ctx);
      if (!next.ok()) return next.status();
      if (*next != nullptr) {
        sc->curr = *next;
        Push(sc);
      }
    }
    updateMatches();
  }
  return rv;
}

errors::Result<DocumentMatch*> DisjunctionHeapSearcher::Advance(
    SearchContext& ctx, const index::IndexInternalID& id) {
  if (!initialized_) TROVIX_RETURN_IF_ERROR(initSearchers(ctx));
  for (SearcherCurr* sc : matching_currs_) Push(sc);
  matching_.clear();
  matching_currs_.clear();
  while (!heap_.empty() &&
         CompareIds(heap_.front()->curr->IndexInternalID, id) < 0) {
    SearcherCurr* sc = Pop();
    ctx.DocumentMatchPool->Put(sc->curr);
    sc->curr = nullptr;
    auto next = sc->searcher->Advance(ctx, id);
    if (!next.ok()) return next.status();
    if (*next != nullptr) {
      sc->curr = *next;
      matching_currs_.push_back(sc);
    }
  }
  for (SearcherCurr* sc : matching_currs_) Push(sc);
  matching_currs_.clear();
  updateMatches();
  return Next(ctx);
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
  for (const SearcherCurr& sc : currs_) {
    n += sizeof(SearcherCurr);
    if (sc.curr) n += sc.curr->Size();
  }
  n += (heap_.capacity() + matching_currs_.capacity()) * sizeof(void*) +
       matching_.capacity() * sizeof(DocumentMatch*);
  return n;
}

errors::Result<std::unique_ptr<OptimizableContext>>
DisjunctionHeapSearcher::Optimize(std::string_view kind,
                                  std::unique_ptr<OptimizableContext> octx) {
  return OptimizeSingleChild(searchers_, kind, std::move(octx));
}

}  // namespace trovix::search::searcher
