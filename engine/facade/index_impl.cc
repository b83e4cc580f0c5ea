/*
 * Implements the index handle: creation through the registry of index types, indexing, searching,
 * counting and closing, each passed on to an inner index. Creation opens the inner index and
 * stores the mapping in it, and only then marks the handle open and registers its statistics.
 * Operations that need an open handle hold the mutex shared and check the open flag under it,
 * while opening, closing and destruction take it exclusively, so a close waits for running work. A
 * search rewrites a copy of the request, collects hits over one reader, and closes the searcher
 * and then the reader on success and failure alike.
 */
#include "engine/facade/index_impl.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "engine/document/document.h"
#include "engine/facade/config.h"
#include "engine/index/index.h"
#include "engine/mapping/index_mapping.h"
#include "engine/registry/registry.h"
#include "engine/search/collector/topn.h"
#include "engine/search/query/query.h"
#include "engine/search/search_context.h"
#include "engine/search/searcher.h"
#include "engine/sync/mutex.h"

namespace trovix {

namespace {

using Clock = std::chrono::steady_clock;

// The fixed parts of the memory estimate: the record sizes of one search's
// bookkeeping. Only callers of the context callbacks consume the estimate.
constexpr uint64_t kDocumentMatchSize = sizeof(search::DocumentMatch);
constexpr uint64_t kSearchContextSize = sizeof(search::SearchContext);
constexpr uint64_t kSearchResultSize = sizeof(SearchResult);
constexpr uint64_t kSearchStatusSize = sizeof(SearchStatus);

// Adds the fixed record sizes, the current sizes of searcher and collector, and one match record
// per hit that may be held. With Size 10, From 20 and a searcher pool of 5, that is 35 match
// records. Each operand is widened to 64 bits before the addition, so two large int values cannot
// overflow.
uint64_t MemoryNeededForSearch(const SearchRequest& req,
                               const search::Searcher& searcher,
                               const search::Collector& collector) {
  uint64_t hits = static_cast<uint64_t>(std::max(0, req.Size)) +
                  static_cast<uint64_t>(std::max(0, req.From));
  uint64_t estimate = kSearchResultSize + kSearchStatusSize +
                      kSearchContextSize + searcher.Size() + collector.Size();
  // The hits the collector keeps, plus those the searchers hold in flight.
  estimate += (hits + searcher.DocumentMatchPoolSize()) * kDocumentMatchSize;
  return estimate;
}

// The outcome of a search once a reader or searcher has been closed: a close
// error replaces a successful result and never hides an earlier failure.
template <class T>
errors::Result<T> MergeCloseError(errors::Result<T> result,
                                  errors::Status close_err) {
  if (result.ok() && !close_err.ok()) return close_err;
  return result;
}

}  // namespace

// The statistics object keeps a callback bound to this address, so the handle must stay where it
// was constructed; newIndexUsing therefore builds it on the heap and moves only the pointer.
indexImpl::indexImpl(std::string path,
                     std::shared_ptr<const mapping::IndexMappingImpl> mapping,
                     indexMeta meta)
    : path(path),
      name(std::move(path)),
      meta(std::move(meta)),
      m(std::move(mapping)),
      stats([this] { return StatsMap(); }) {}

indexImpl::~indexImpl() {
  // A handle dropped without Close must not leave its statistics registered:
  // the registry only borrows them.
  sync::WriterLock lock(mutex);
  // False after Close and for a handle whose creation failed before it was opened. Both skip this
  // block, so nothing is unregistered or closed twice.
  if (open) {
    indexStats().UnRegister(name, &stats);
    open = false;
    if (i) (void)i->Close();
  }
}

// Checks its arguments first, then builds, opens and fills the inner index, and publishes the
// handle last. Until the open flag is set the destructor does not close the inner index, so
// failures after a successful Open must close it here.
errors::Result<std::unique_ptr<Index>> newIndexUsing(
    std::string path, std::shared_ptr<const mapping::IndexMappingImpl> mapping,
    std::string indexType, std::string kvstore, nlohmann::json kvconfig) {
  if (mapping == nullptr) return errors::New("index mapping is required");
  TROVIX_RETURN_IF_ERROR(mapping->Validate());
  // NewMemOnly passes a null value, which becomes an empty object so that the path setting can be
  // added below.
  if (kvconfig.is_null()) kvconfig = nlohmann::json::object();
  if (!kvconfig.is_object()) {
    return errors::New("store settings must be a JSON object");
  }
  if (kvstore.empty()) {
    return errors::New("trovix not configured for file based indexing");
  }
  if (!path.empty()) {
    // No store of this engine lives on disk.
    return errors::Errorf(
        "cannot create index at '{}': indexes kept on disk are not supported",
        path);
  }
  // Overwrites any path the caller put into the store settings.
  kvconfig["path"] = "";

  indexMeta meta{kvstore, indexType, kvconfig};
  std::unique_ptr<indexImpl> rv(
      new indexImpl(std::move(path), std::move(mapping), std::move(meta)));

  // Reads the names from the handle's own metadata, because the local one has been moved from.
  registry::IndexTypeConstructor constructor =
      registry::IndexTypeConstructorByName(rv->meta.IndexType);
  if (!constructor) return MakeError(ErrorUnknownIndexType);
  auto inner =
      constructor(rv->meta.Storage, rv->meta.Config, Config().analysisQueue);
  if (!inner.ok()) return inner.status();
  rv->i = std::move(*inner);

  // An unknown store name shows up only here, when the inner index opens its store. It is
  // translated to the facade's own error; other errors pass through unchanged.
  if (errors::Status err = rv->i->Open(); !err.ok()) {
    if (err.Is(index::ErrorCode::kUnknownStorageType)) {
      return MakeError(ErrorUnknownStorageType);
    }
    return err;
  }

  auto mapping_json = rv->m->ToJSON();
  if (!mapping_json.ok()) {
    (void)rv->i->Close();
    return mapping_json.status();
  }
  // Keeps the mapping's JSON inside the index as an internal value, beside the rows it governs.
  if (errors::Status err =
          rv->i->SetInternal(mappingInternalKey, *mapping_json);
      !err.ok()) {
    (void)rv->i->Close();
    return err;
  }

  {
    sync::WriterLock lock(rv->mutex);
    rv->open = true;
    // Registration comes last, so a failed creation never leaves the registry with a pointer to a
    // destroyed handle.
    indexStats().Register(rv->name, &rv->stats);
  }
  return std::unique_ptr<Index>(std::move(rv));
}

errors::Result<std::unique_ptr<Index>> NewMemOnly(
    std::shared_ptr<const mapping::IndexMappingImpl> mapping) {
  const configuration& config = Config();
  return newIndexUsing("", std::move(mapping), config.DefaultIndexType,
                       config.DefaultMemKVStore, nlohmann::json());
}

errors::Status indexImpl::IndexDocument(std::string_view id,
                                        const nlohmann::json& data) {
  // Tested before the lock and the open flag, so an empty id yields ErrorEmptyID even on a closed
  // handle.
  if (id.empty()) return MakeError(ErrorEmptyID);
  sync::SharedLock lock(mutex);
  if (!open) return MakeError(ErrorIndexClosed);
  std::unique_ptr<document::Document> doc =
      document::NewDocument(std::string(id));
  TROVIX_RETURN_IF_ERROR(m->MapDocument(doc.get(), data));
  return i->Update(*doc);
}

errors::Status indexImpl::IndexTexts(size_t count, const TextSource& source,
                                     const TextOutcome& outcome) {
  sync::SharedLock lock(mutex);
  if (!open) return MakeError(ErrorIndexClosed);
  // Mapping happens on whichever thread the inner index calls the source
  // from, ahead of the writes.
  try {
    // The id and the full document are fetched through separate callbacks, so the source may be
    // asked for the same position more than once and must answer the same each time.
    return i->UpdateInOrder(
        count, [&source](size_t n) { return source(n).id; },
        [this, &source](size_t n) {
          index::Index::OrderedDocument d;
          Text t = source(n);
          // An empty id or a mapping error travels with its own document as that position's
          // outcome, and does not end the whole run.
          if (t.id.empty()) {
            d.err = MakeError(ErrorEmptyID);
            return d;
          }
          d.doc = document::NewDocument(std::string(t.id));
          d.err = m->MapDocument(d.doc.get(), t.text);
          return d;
        },
        [&outcome](size_t n, errors::Status st) { outcome(n, st); });
  } catch (const std::bad_alloc&) {
    // Only the one-by-one road lets an allocation failure of the source or
    // of an update through; the index is then half-built.
    return errors::New("cannot build the index: out of memory");
  }
}

errors::Result<SearchResult> indexImpl::Search(const SearchRequest& req) {
  return SearchInContext(context::Background(), req);
}

errors::Result<SearchResult> indexImpl::SearchInContext(
    const context::ContextPtr& ctx_in, const SearchRequest& req) {
  sync::SharedLock lock(mutex);
  // Taken after the lock is acquired, so time spent waiting for a Close is not counted in the
  // search's duration.
  const Clock::time_point search_start = Clock::now();
  if (!open) return MakeError(ErrorIndexClosed);

  // What a search of this engine cannot do, refused before any work rather
  // than silently ignored.
  if (req.Query == nullptr) return errors::New("search request has no query");
  if (req.Size < 0 || req.From < 0) {
    return errors::Errorf(
        "search request size and from must not be negative, got {} and {}",
        req.Size, req.From);
  }
  if (req.Facets.has_value()) {
    return errors::New("facets are not supported by this index");
  }
  if (req.Highlight.has_value()) {
    return errors::New("highlighting is not supported by this index");
  }
  if (!req.Fields.empty()) {
    return errors::New("loading stored fields is not supported by this index");
  }
  if (req.SearchAfter.has_value() && req.SearchBefore.has_value()) {
    return errors::New("cannot use search after and search before together");
  }
  const context::ContextPtr& ctx =
      ctx_in != nullptr ? ctx_in : context::Background();

  // The paging rewrite below changes sort order and keys, so it works on a copy and leaves the
  // caller's request untouched.
  SearchRequest r = req;
  // Paging backwards is paging forwards under the reversed order.
  const bool reversed = r.SearchBefore.has_value();
  if (reversed) {
    r.Sort.Reverse();
    r.SearchAfter = std::move(r.SearchBefore);
    r.SearchBefore.reset();
  }
  if (r.SearchAfter.has_value() && r.SearchAfter->size() != r.Sort.size()) {
    return errors::Errorf(
        "search after or before key has {} values for {} sort clauses",
        r.SearchAfter->size(), r.Sort.size());
  }

  // From is not passed when paging by key: the key alone decides where the page starts.
  std::unique_ptr<search::collector::TopNCollector> collector =
      r.SearchAfter.has_value()
          ? search::collector::NewTopNCollectorAfter(r.Size, r.Sort,
                                                     *r.SearchAfter)
          : search::collector::NewTopNCollector(r.Size, r.From, r.Sort);

  // From here on an open reader is held, so every later exit has to close it. The request checks
  // stand above for that reason.
  auto reader = i->Reader();
  if (!reader.ok()) {
    return errors::Errorf("error opening index reader {}",
                          reader.status().message());
  }
  std::unique_ptr<index::IndexReader> index_reader = std::move(*reader);

  search::SearcherOptions options;
  options.Explain = r.Explain;
  options.IncludeTermVectors = r.IncludeLocations || r.Highlight.has_value();
  options.Score = r.Score;
  auto built = r.Query->Searcher(*index_reader, *m, options);
  if (!built.ok()) {
    return MergeCloseError<SearchResult>(built.status(), index_reader->Close());
  }
  search::SearcherPtr searcher = std::move(*built);

  // Wrapped in a lambda so that its early returns still lead to the closes after it.
  auto run = [&]() -> errors::Result<SearchResult> {
    const uint64_t memory_needed =
        MemoryNeededForSearch(r, *searcher, *collector);
    if (const auto* start_cb = ctx->ValueAs<SearchQueryStartCallback>(
            kSearchQueryStartCallbackKey);
        start_cb != nullptr && *start_cb) {
      // An error here returns before the guard below exists, so a refused search gets no end
      // callback.
      TROVIX_RETURN_IF_ERROR((*start_cb)(memory_needed));
    }
    const auto* end_cb =
        ctx->ValueAs<SearchQueryEndCallback>(kSearchQueryEndCallbackKey);
    // The destructor makes the end callback run when collection fails as well as when it succeeds,
    // and before searcher and reader are closed.
    struct EndCall {
      const SearchQueryEndCallback* cb;
      uint64_t size;
      ~EndCall() {
        // The end callback only observes; its answer cannot change the
        // outcome of a search that has already ended.
        if (cb != nullptr && *cb) (void)(*cb)(size);
      }
    } end_call{end_cb, memory_needed};

    TROVIX_RETURN_IF_ERROR(collector->Collect(*ctx, *searcher, *index_reader));

    SearchResult result;
    const search::DocumentMatchCollection& hits = collector->Results();
    result.Hits.reserve(hits.size());
    for (search::DocumentMatch* hit : hits) {
      result.Hits.push_back(std::move(*hit));
      if (!name.empty()) result.Hits.back().Index = name;
    }

    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
        Clock::now() - search_start);
    stats.AddSearch(static_cast<uint64_t>(took.count()));

    const std::chrono::nanoseconds threshold = Config().SlowSearchLogThreshold;
    if (threshold.count() > 0 && took > threshold) {
      logger().Printf("slow search took {} - {}", took, r.String());
    }

    // The page was collected in reversed order and is put back into the requested one. Sorting
    // ascending over 1 to 9 with SearchBefore 7 and Size 3, the collector yields 6, 5, 4 and the
    // caller receives 4, 5, 6. Sort and key are restored too, so the request returned with the
    // result matches the one sent.
    if (reversed) {
      r.Sort.Reverse();
      const std::vector<bool> scoring = r.Sort.CacheIsScore();
      const std::vector<bool> desc = r.Sort.CacheDescending();
      std::stable_sort(
          result.Hits.begin(), result.Hits.end(),
          [&](const search::DocumentMatch& a, const search::DocumentMatch& b) {
            return r.Sort.Compare(scoring, desc, a, b) < 0;
          });
      r.SearchBefore = std::move(r.SearchAfter);
      r.SearchAfter.reset();
    }

    result.Status.Total = 1;
    result.Status.Failed = 0;
    result.Status.Successful = 1;
    result.Total = collector->Total();
    result.MaxScore = collector->MaxScore();
    result.Took = took;
    // Moves the request away, so it must follow every use of it above.
    result.Request = std::move(r);
    return result;
  };

  errors::Result<SearchResult> result = run();
  // Searchers hold term readers of the snapshot: close them first.
  errors::Status searcher_close = searcher->Close();
  errors::Status reader_close = index_reader->Close();
  // Merging in this order sets the precedence: a search error wins, then the searcher's close
  // error, then the reader's.
  result = MergeCloseError(std::move(result), searcher_close);
  return MergeCloseError(std::move(result), reader_close);
}

errors::Result<uint64_t> indexImpl::DocCount() const {
  sync::SharedLock lock(mutex);
  if (!open) return MakeError(ErrorIndexClosed);
  auto reader = i->Reader();
  if (!reader.ok()) {
    return errors::Errorf("error opening index reader {}",
                          reader.status().message());
  }
  auto count = (*reader)->DocCount();
  // Closed before the count is examined, so a failed count does not leave the reader open. The
  // count's error takes precedence over the close error.
  errors::Status close_err = (*reader)->Close();
  if (!count.ok()) return count;
  if (!close_err.ok()) return close_err;
  return count;
}

// The lock covers only the check and the fetch. Callers must themselves make sure that no Close
// happens while they use the pointer.
errors::Result<index::Index*> indexImpl::Advanced() const {
  sync::SharedLock lock(mutex);
  if (!open) return MakeError(ErrorIndexClosed);
  return i.get();
}

nlohmann::json indexImpl::StatsMap() const {
  nlohmann::json out = nlohmann::json::object();
  // The inner index is null between construction of the handle and the registry constructor's
  // success; the result is then an empty object.
  if (i == nullptr) return out;
  for (const auto& [key, value] : i->StatsMap()) out[key] = value;
  return out;
}

errors::Status indexImpl::Close() {
  sync::WriterLock lock(mutex);
  if (!open) return MakeError(ErrorIndexClosed);
  indexStats().UnRegister(name, &stats);
  // Cleared before the inner close, so the handle counts as closed even if that close fails, and
  // neither a second Close nor the destructor tries again.
  open = false;
  return i->Close();
}

}  // namespace trovix
