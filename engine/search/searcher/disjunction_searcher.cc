#include "engine/search/searcher/disjunction_searcher.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/search/document_match_pool.h"
#include "engine/search/searcher/term_searcher.h"

namespace trovix::search::searcher {
namespace {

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

bool tooManyClauses(size_t count) {
  return DisjunctionMaxClauseCount != 0 &&
         count > static_cast<size_t>(DisjunctionMaxClauseCount);
}

errors::Status tooManyClausesErr(size_t count) {
  return errors::Errorf(
      "TooManyClauses[{} > maxClauseCount, which is set to {}]", count,
      DisjunctionMaxClauseCount);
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
  if (limit && tooManyClauses(searchers.size())) {
    errors::Status err = tooManyClausesErr(searchers.size());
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
  if (searchers.size() > static_cast<size_t>(DisjunctionHeapTakeover)) {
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
      int c = curr->IndexInternalID.Compare(matching_[0]->IndexInternalID);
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
  if (!initialized_) TROVIX_RETURN_IF_ERROR(initSearchers(ctx));
  for (size_t i = 0; i < searchers_.size(); ++i) {
    if (currs_[i] != nullptr && currs_[i]->IndexInternalID.Compare(id) >= 0) {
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
  for (const DocumentMatch* d : currs_) {
    if (d) n += d->Size();
  }
  n += (currs_.capacity() + matching_.capacity()) * sizeof(DocumentMatch*) +
       matching_idxs_.capacity() * sizeof(size_t);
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
    return a->curr->IndexInternalID.Compare(b->curr->IndexInternalID) > 0;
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
         heap_.front()->curr->IndexInternalID.Equals(
             first->curr->IndexInternalID)) {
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
  while (!heap_.empty() && heap_.front()->curr->IndexInternalID.Compare(id) < 0) {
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
