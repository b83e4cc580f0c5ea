// Start-up indexing of a real catalogue: one Update per quote into a fresh
// in-memory "upside_down" index over the in-memory store, through the
// 4-worker analysis queue, as the quote index does at start.
//
//   BM_Startup/N/1   N quotes, one submitting thread (what start-up does)
//   BM_Startup/N/T   the same quotes from T submitting threads, each quote
//                    going to the thread chosen by a hash of its key, so
//                    that the records of one key stay in catalogue order on
//                    one thread and the last one still wins
//
//   BM_Startup/N/1/null    one thread, into a store that discards every write
//                          (the index's own work and the analysis alone)
//   BM_Startup/N/1/inline  one thread, analysis on the submitting thread
//                          instead of the queue (the hand-over's cost)
//   BM_Startup/N/1/ordered      one thread through UpdateInOrder, as the
//                               facade hands the catalogue over (the bulk
//                               build: chunks analysed on the usable CPUs,
//                               rows sorted once into one sorted run; the
//                               discarding store takes the updates instead)
//   BM_Startup/N/1/ordered_null the same into the discarding store
//
// Counters: per_doc_us (wall time per quote), analysis_us (hand-over plus
// analysis, per update, summed over threads), write_us (back-index read,
// difference and batch, per update), rows (store rows at the end),
// run_bytes_per_doc (bytes of the store's sorted runs once built, per
// quote),
// allocs_per_doc (heap allocations per quote on every thread, store
// included, counted by bench/support/alloc_counter.h), writer_allocs_per_doc
// (those made on the one submitting thread).
//
// The catalogue is the quotes.json named by TROVIX_CATALOGUE
// (bench/support/catalogue.h), e.g. one made by tools/gen_catalogue.py.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/index/null_store.h"
#include "bench/support/alloc_counter.h"
#include "bench/support/catalogue.h"
#include "engine/analysis/analyzer/standard/standard.h"
#include "engine/analysis/lang/en/stop_words_en.h"
#include "engine/analysis/token/lowercase/lower_case_filter.h"
#include "engine/analysis/token/stop/stop.h"
#include "engine/analysis/tokenizer/unicode/unicode_tokenizer.h"
#include "engine/document/document.h"
#include "engine/index/store/layered/layered_store.h"
#include "engine/index/store/layered/sorted_run.h"
#include "engine/index/upsidedown/upside_down.h"
#include "engine/registry/cache.h"
#include "engine/registry/registry.h"

namespace trovix::index::upsidedown {
namespace {

using bench::Standard;

using Record = ::trovix::bench::CatalogueRecord;

using bench::QuoteDoc;

using bench::NullStore;
constexpr std::string_view kNullStore = "startup_bench_null";

uint64_t CountRows(UpsideDownVosk& idx) {
  auto reader = idx.store()->Reader();
  if (!reader.ok()) return 0;
  auto it = (*reader)->RangeIterator(std::nullopt, std::nullopt);
  uint64_t n = 0;
  for (; it->Valid(); it->Next()) ++n;
  (void)it->Close();
  (void)(*reader)->Close();
  return n;
}

void BM_Startup(benchmark::State& state) {
  Standard();
  const std::vector<Record>& all = ::trovix::bench::Catalogue();
  if (all.empty()) {
    state.SkipWithError(::trovix::bench::kNoCatalogue);
    return;
  }
  const size_t n = std::min(all.size(), static_cast<size_t>(state.range(0)));
  const int threads = static_cast<int>(state.range(1));
  // 0 queue, 1 null, 2 inline, 3 ordered, 4 ordered_null
  const int variant = static_cast<int>(state.range(2));
  const bool null_store = variant == 1 || variant == 4;
  const bool ordered = variant == 3 || variant == 4;
  static std::once_flag once;
  std::call_once(once, [] {
    registry::RegisterKVStore(
        std::string(kNullStore),
        [](auto, const registry::Config&)
            -> errors::Result<std::unique_ptr<store::KVStore>> {
          return std::unique_ptr<store::KVStore>(std::make_unique<NullStore>());
        });
  });
  // The bulk build runs its chunks on the queue's executor: for the ordered
  // variants the process's, sized from the usable CPUs, as the facade's.
  std::shared_ptr<AnalysisQueue> queue;
  if (ordered) {
    queue = NewAnalysisQueue();
  } else if (variant != 2) {
    queue = NewAnalysisQueue(4);
  }
  uint64_t rows = 0;
  double analysis_us = 0, write_us = 0, per_doc_us = 0, allocs_per_doc = 0;
  double writer_allocs_per_doc = 0, run_bytes_per_doc = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const size_t run_bytes = store::layered::SortedRun::AllocatedBytes();
    auto idx = std::make_unique<UpsideDownVosk>(
        std::string(null_store ? kNullStore : store::layered::kName),
        store::KVStoreConfig{{"path", ""}}, queue);
    if (!idx->Open().ok()) {
      state.SkipWithError("open failed");
      return;
    }
    // Documents are made before the clock starts; each thread gets its
    // share in catalogue order.
    std::vector<std::vector<std::unique_ptr<document::Document>>> parts(
        threads);
    std::vector<std::vector<const Record*>> records(threads);
    for (size_t i = 0; i < n; ++i) {
      size_t t = std::hash<std::string>()(all[i].key) % threads;
      parts[t].push_back(QuoteDoc(all[i].key, all[i].text));
      records[t].push_back(&all[i]);
    }
    state.ResumeTiming();
    const int64_t allocations = ::trovix::bench::Allocations();
    const int64_t writer_allocations = ::trovix::bench::ThreadAllocations();
    ::trovix::bench::CountAllocations(true);
    auto start = std::chrono::steady_clock::now();
    // The index may ask for a position's id, or (falling back to one update
    // per quote) its document, again after it took the document: they are
    // then made anew from the quote, as the facade's source makes them.
    auto run = [&idx, ordered](
                   std::vector<std::unique_ptr<document::Document>>& docs,
                   const std::vector<const Record*>& recs) {
      if (!ordered) {
        for (auto& d : docs) (void)idx->Update(*d);
        return;
      }
      (void)idx->UpdateInOrder(
          docs.size(),
          [&recs](size_t n) { return std::string_view(recs[n]->key); },
          [&docs, &recs](size_t n) {
            std::unique_ptr<document::Document> d = std::move(docs[n]);
            if (d == nullptr) d = QuoteDoc(recs[n]->key, recs[n]->text);
            return Index::OrderedDocument{std::move(d), {}};
          },
          [](size_t, errors::Status st) { benchmark::DoNotOptimize(st); });
    };
    if (threads == 1) {
      run(parts[0], records[0]);
    } else {
      std::vector<std::thread> pool;
      for (int t = 0; t < threads; ++t)
        pool.emplace_back(run, std::ref(parts[t]), std::cref(records[t]));
      for (std::thread& t : pool) t.join();
    }
    per_doc_us = std::chrono::duration<double, std::micro>(
                     std::chrono::steady_clock::now() - start)
                     .count() /
                 static_cast<double>(n);
    ::trovix::bench::CountAllocations(false);
    allocs_per_doc =
        static_cast<double>(::trovix::bench::Allocations() - allocations) /
        static_cast<double>(n);
    // Only the one submitting thread is this one.
    writer_allocs_per_doc =
        threads == 1
            ? static_cast<double>(::trovix::bench::ThreadAllocations() -
                                  writer_allocations) /
                  static_cast<double>(n)
            : 0;
    state.PauseTiming();
    double updates = static_cast<double>(idx->stats().updates.load());
    if (updates > 0) {
      analysis_us =
          static_cast<double>(idx->stats().analysisTime.load()) / updates / 1e3;
      write_us =
          static_cast<double>(idx->stats().indexTime.load()) / updates / 1e3;
    }
    if (idx->stats().errors.load() != 0) state.SkipWithError("update errors");
    run_bytes_per_doc =
        static_cast<double>(store::layered::SortedRun::AllocatedBytes() -
                            run_bytes) /
        static_cast<double>(n);
    rows = null_store ? 0 : CountRows(*idx);
    idx.reset();
    parts.clear();
    state.ResumeTiming();
  }
  state.counters["per_doc_us"] = per_doc_us;
  state.counters["analysis_us"] = analysis_us;
  state.counters["write_us"] = write_us;
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["run_bytes_per_doc"] = run_bytes_per_doc;
  state.counters["allocs_per_doc"] = allocs_per_doc;
  if (threads == 1)
    state.counters["writer_allocs_per_doc"] = writer_allocs_per_doc;
  static const char* const kLabels[] = {"queue", "null", "inline", "ordered",
                                        "ordered_null"};
  state.SetLabel(kLabels[variant]);
}
BENCHMARK(BM_Startup)
    ->Args({100000, 1, 0})
    ->Args({100000, 2, 0})
    ->Args({100000, 4, 0})
    ->Args({100000, 1, 1})
    ->Args({100000, 1, 2})
    ->Args({100000, 1, 3})
    ->Args({100000, 1, 4})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trovix::index::upsidedown

BENCHMARK_MAIN();
