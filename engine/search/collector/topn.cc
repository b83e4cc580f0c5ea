#include "engine/search/collector/topn.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include "engine/search/searcher.h"

namespace trovix::search::collector {
namespace {

// size + skip above this selects the heap store.
constexpr int kHeapStoreThreshold = 10;

// The sort values every match gets when the order is one score clause.
constexpr std::array<std::string_view, 1> sortByScoreOpt = {"_score"};

// A list in rank order, best first. Insertion walks from the end because
// most matches of a long run rank near the bottom.
class collectStoreSlice final : public collectorStore {
 public:
  collectStoreSlice(size_t capacity, Compare compare)
      : compare_(std::move(compare)) {
    slice_.reserve(capacity);
  }

  DocumentMatch* AddNotExceedingSize(DocumentMatch* hit, size_t size) override {
    size_t i = slice_.size();
    while (i > 0 && compare_(*hit, *slice_[i - 1]) < 0) --i;
    slice_.insert(slice_.begin() + i, hit);
    if (slice_.size() > size) {
      DocumentMatch* removed = slice_.back();
      slice_.pop_back();
      return removed;
    }
    return nullptr;
  }

  errors::Result<DocumentMatchCollection> Final(size_t skip,
                                                const Fixup& fixup) override {
    if (slice_.size() <= skip) return DocumentMatchCollection();
    DocumentMatchCollection out(slice_.begin() + skip, slice_.end());
    for (DocumentMatch* d : out) TROVIX_RETURN_IF_ERROR(fixup(*d));
    return out;
  }

 private:
  const Compare compare_;
  std::vector<DocumentMatch*> slice_;
};

// A heap whose top is the worst hit kept, so that the hit to push out is
// always at hand.
class collectStoreHeap final : public collectorStore {
 public:
  collectStoreHeap(size_t capacity, Compare compare)
      : compare_(std::move(compare)) {
    heap_.reserve(capacity);
  }

  DocumentMatch* AddNotExceedingSize(DocumentMatch* hit, size_t size) override {
    heap_.push_back(hit);
    std::push_heap(heap_.begin(), heap_.end(), Less());
    if (heap_.size() > size) return PopWorst();
    return nullptr;
  }

  errors::Result<DocumentMatchCollection> Final(size_t skip,
                                                const Fixup& fixup) override {
    if (heap_.size() <= skip) return DocumentMatchCollection();
    size_t count = heap_.size() - skip;
    DocumentMatchCollection out(count);
    for (size_t i = count; i-- > 0;) {
      DocumentMatch* d = PopWorst();
      TROVIX_RETURN_IF_ERROR(fixup(*d));
      out[i] = d;
    }
    return out;
  }

 private:
  // std's heap puts the greatest element on top; "greatest" here is the
  // hit that ranks last.
  struct RanksBefore {
    const Compare* compare;
    bool operator()(const DocumentMatch* a, const DocumentMatch* b) const {
      return (*compare)(*a, *b) < 0;
    }
  };
  RanksBefore Less() const { return RanksBefore{&compare_}; }

  DocumentMatch* PopWorst() {
    std::pop_heap(heap_.begin(), heap_.end(), Less());
    DocumentMatch* d = heap_.back();
    heap_.pop_back();
    return d;
  }

  const Compare compare_;
  std::vector<DocumentMatch*> heap_;
};

}  // namespace

std::unique_ptr<collectorStore> NewCollectStoreSlice(
    size_t capacity, collectorStore::Compare compare) {
  return std::make_unique<collectStoreSlice>(capacity, std::move(compare));
}

std::unique_ptr<collectorStore> NewCollectStoreHeap(
    size_t capacity, collectorStore::Compare compare) {
  return std::make_unique<collectStoreHeap>(capacity, std::move(compare));
}

TopNCollector::TopNCollector(int size, int skip, SortOrder sort)
    : size_(std::max(size, 0)),
      skip_(std::max(skip, 0)),
      sort_(std::move(sort)) {
  collectorStore::Compare compare = [this](const DocumentMatch& i,
                                           const DocumentMatch& j) {
    return Compare(i, j);
  };
  if (static_cast<int64_t>(size_) + skip_ > kHeapStoreThreshold) {
    store_ = NewCollectStoreHeap(BackingSize(), std::move(compare));
  } else {
    store_ = NewCollectStoreSlice(BackingSize(), std::move(compare));
  }
  need_doc_ids_ = sort_.RequiresDocID();
  needed_fields_ = sort_.RequiredFields();
  cached_scoring_ = sort_.CacheIsScore();
  cached_desc_ = sort_.CacheDescending();
  by_score_descending_ =
      sort_.size() == 1 && cached_scoring_[0] && cached_desc_[0];
}

TopNCollector::~TopNCollector() = default;

size_t TopNCollector::BackingSize() const {
  int64_t wanted = static_cast<int64_t>(size_) + skip_;
  if (wanted > PreAllocSizeSkipCap) wanted = PreAllocSizeSkipCap;
  return static_cast<size_t>(wanted) + 1;
}

errors::Status TopNCollector::Collect(const context::Context& ctx,
                                      Searcher& searcher,
                                      index::IndexReader& reader) {
  // Hits point into the pool, which lives as long as the collector; a second
  // run would leave the first run's hits in the store pointing nowhere.
  if (pool_ != nullptr) {
    return errors::New("top-n collector can collect only once");
  }
  auto start = std::chrono::steady_clock::now();
  pool_ = NewDocumentMatchPool(searcher.DocumentMatchPoolSize() + BackingSize(),
                               sort_.size());
  SearchContext search_ctx{pool_.get(), this, &reader};

  auto dv_reader = reader.DocValueReader(needed_fields_);
  if (!dv_reader.ok()) return dv_reader.status();
  dv_reader_ = std::move(*dv_reader);

  MadeDocumentMatchHandler made;
  bool own_handler = false;
  if (const auto* maker =
          ctx.ValueAs<MakeDocumentMatchHandler>(MakeDocumentMatchHandlerKey);
      maker != nullptr && *maker) {
    auto m = (*maker)(search_ctx);
    if (!m.ok()) return m.status();
    made = std::move(*m);
  } else {
    auto m = MakeTopNDocumentMatchHandler(search_ctx);
    if (!m.ok()) return m.status();
    made = std::move(*m);
    own_handler = true;
  }
  if (!made.Handler) return errors::New("document match handler is missing");
  if (made.LoadID) need_doc_ids_ = true;

  if (errors::Status done = ctx.Err(); !done.ok()) return done;

  // With the collector's own handler, a match the store would give straight
  // back is one whose score is not above the lowest match outside the
  // results, under the order [score descending] (a later match never wins
  // the hit-number tie, and a search-after key only rejects more). When
  // nothing is visited or loaded per match, the searcher passes over such
  // matches without making them; they are counted, and cannot raise the
  // maximum score: the floor is a score already seen. It never passes over
  // a match before which the context is due to be polled. A NaN floor
  // would not bound them, and passes over nothing.
  const bool floor_applies = own_handler && by_score_descending_ &&
                             needed_fields_.empty() && !need_doc_ids_;
  errors::Status err;
  while (true) {
    double floor = 0;
    uint64_t max_skip = 0;
    const uint64_t until_poll = CheckDoneEvery - total_ % CheckDoneEvery;
    if (floor_applies && lowest_match_outside_results_ != nullptr &&
        until_poll != CheckDoneEvery &&
        !std::isnan(lowest_match_outside_results_->Score)) {
      // Passing over at most until_poll matches: the one returned is at the
      // latest the one before which the context is polled.
      floor = lowest_match_outside_results_->Score;
      max_skip = until_poll;
    }
    uint64_t skipped = 0;
    errors::Result<DocumentMatch*> next =
        searcher.NextAboveFloor(search_ctx, floor, max_skip, &skipped);
    total_ += skipped;
    if (!next.ok()) {
      err = next.status();
      break;
    }
    DocumentMatch* d = *next;
    if (d == nullptr) break;
    if (total_ % CheckDoneEvery == 0) {
      if (errors::Status done = ctx.Err(); !done.ok()) return done;
    }
    err = PrepareMatchFields(reader, *d);
    if (!err.ok()) break;
    if (own_handler) {
      // The shared score sort value is given only to the matches that enter
      // the store: the others go straight back to the pool, where Reset
      // would clear it again.
      if (!sort_is_score_only()) sort_.Value(*d);
      (void)HandleTopN(search_ctx, d);
    } else {
      SetSortValues(*d);
      err = made.Handler(d);
      if (!err.ok()) break;
    }
  }
  // The flush; its failure takes precedence.
  TROVIX_RETURN_IF_ERROR(made.Handler(nullptr));
  took_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);
  if (!err.ok()) return err;
  return finalizeResults(reader);
}

void TopNCollector::SetSortValues(DocumentMatch& d) {
  if (sort_is_score_only()) {
    SetScoreSort(d);
  } else {
    sort_.Value(d);
  }
}

errors::Status TopNCollector::PrepareMatchFields(index::IndexReader& reader,
                                                 DocumentMatch& d) {
  if (!needed_fields_.empty() && dv_reader_ != nullptr) {
    if (facets_builder_) facets_builder_->StartDoc();
    TROVIX_RETURN_IF_ERROR(dv_reader_->VisitDocValues(
        d.IndexInternalID,
        [this](std::string_view field, std::string_view term) {
          if (facets_builder_) facets_builder_->UpdateVisitor(field, term);
          sort_.UpdateVisitor(field, term);
        }));
    if (facets_builder_) facets_builder_->EndDoc();
  }
  ++total_;
  d.HitNumber = total_;
  if (d.Score > max_score_) max_score_ = d.Score;
  if (need_doc_ids_) {
    auto id = reader.ExternalID(d.IndexInternalID);
    if (!id.ok()) return id.status();
    d.ID = std::move(*id);
  }
  return errors::Status();
}

void TopNCollector::SetScoreSort(DocumentMatch& d) {
  // "_score" fits in a string's inline buffer, and records come from the
  // pool with room for one value: this allocates nothing.
  d.Sort.assign(sortByScoreOpt.begin(), sortByScoreOpt.end());
}

errors::Status TopNCollector::HandleTopN(SearchContext& ctx, DocumentMatch* d) {
  if (d == nullptr) return errors::Status();
  if (search_after_ != nullptr) {
    search_after_->HitNumber = d->HitNumber;
    if (Compare(*d, *search_after_) <= 0) {
      ctx.DocumentMatchPool->Put(d);
      return errors::Status();
    }
  }
  if (lowest_match_outside_results_ != nullptr &&
      Compare(*d, *lowest_match_outside_results_) >= 0) {
    ctx.DocumentMatchPool->Put(d);
    return errors::Status();
  }
  if (sort_is_score_only()) SetScoreSort(*d);
  DocumentMatch* removed = store_->AddNotExceedingSize(
      d, static_cast<size_t>(size_) + static_cast<size_t>(skip_));
  if (removed != nullptr) {
    if (lowest_match_outside_results_ == nullptr) {
      lowest_match_outside_results_ = removed;
    } else if (Compare(*removed, *lowest_match_outside_results_) < 0) {
      ctx.DocumentMatchPool->Put(lowest_match_outside_results_);
      lowest_match_outside_results_ = removed;
    } else {
      ctx.DocumentMatchPool->Put(removed);
    }
  }
  return errors::Status();
}

errors::Status TopNCollector::finalizeResults(index::IndexReader& reader) {
  auto results = store_->Final(static_cast<size_t>(skip_),
                               [&reader](DocumentMatch& d) -> errors::Status {
                                 if (d.ID.empty()) {
                                   auto id =
                                       reader.ExternalID(d.IndexInternalID);
                                   if (!id.ok()) return id.status();
                                   d.ID = std::move(*id);
                                 }
                                 d.Complete();
                                 return errors::Status();
                               });
  if (!results.ok()) {
    results_.clear();
    return results.status();
  }
  results_ = std::move(*results);
  return errors::Status();
}

std::optional<search::FacetResults> TopNCollector::FacetResults() const {
  if (facets_builder_ == nullptr) return std::nullopt;
  return facets_builder_->Results();
}

void TopNCollector::SetFacetsBuilder(std::unique_ptr<FacetsBuilder> builder) {
  facets_builder_ = std::move(builder);
  if (facets_builder_ == nullptr) return;
  for (std::string& f : facets_builder_->RequiredFields()) {
    needed_fields_.push_back(std::move(f));
  }
}

size_t TopNCollector::Size() const {
  size_t n = sizeof(TopNCollector) + sizeof(void*);
  if (facets_builder_) n += facets_builder_->Size();
  for (const std::string& f : needed_fields_)
    n += f.size() + sizeof(std::string);
  n += cached_scoring_.size() + cached_desc_.size();
  return n;
}

std::unique_ptr<TopNCollector> NewTopNCollector(int size, int skip,
                                                SortOrder sort) {
  return std::make_unique<TopNCollector>(size, skip, std::move(sort));
}

std::unique_ptr<TopNCollector> NewTopNCollectorAfter(
    int size, SortOrder sort, const std::vector<std::string>& after) {
  auto hc = std::make_unique<TopNCollector>(size, 0, std::move(sort));
  auto key = std::make_unique<DocumentMatch>();
  key->Sort = after;
  for (size_t i = 0; i < hc->sort_.size() && i < after.size(); ++i) {
    const SearchSort& clause = hc->sort_[i];
    if (clause.RequiresDocID()) key->ID = after[i];
    if (clause.RequiresScoring()) {
      double score;
      const std::string& text = after[i];
      auto [ptr, ec] =
          std::from_chars(text.data(), text.data() + text.size(), score);
      if (ec == std::errc() && ptr == text.data() + text.size()) {
        key->Score = score;
      }
    }
  }
  // Compare reads one sort value per clause from the key.
  key->Sort.resize(hc->sort_.size());
  hc->search_after_ = std::move(key);
  return hc;
}

errors::Result<MadeDocumentMatchHandler> MakeTopNDocumentMatchHandler(
    SearchContext& ctx) {
  auto* hc = dynamic_cast<TopNCollector*>(ctx.Collector);
  if (hc == nullptr) {
    return errors::New("top-n document match handler needs a top-n collector");
  }
  MadeDocumentMatchHandler made;
  made.Handler = [hc, sctx = &ctx](DocumentMatch* d) {
    return hc->HandleTopN(*sctx, d);
  };
  made.LoadID = false;
  return made;
}

}  // namespace trovix::search::collector
