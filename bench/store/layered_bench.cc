// The in-memory store over the layered map (`layered`) against the same
// store machinery over the plain copy-on-write B+tree (`btree`), on the
// corpus of store_corpus.h. See README.md for what each benchmark is.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <type_traits>

#include "bench/store/store_corpus.h"
#include "engine/index/store/layered/layered_map.h"
#include "engine/index/store/layered/persistent_map.h"

namespace trovix::bench {
namespace {

using index::store::KVIterator;
using index::store::KVStoreMaintenance;
using index::store::layered::LayeredMap;
using index::store::layered::PersistentMap;

template <class Map>
size_t BytesOf() {
  return Map::AllocatedBytes();
}

// An empty map whose recent-level bound is a benchmark argument (0: the
// default); the baseline map has no such bound.
template <class Map>
Map EmptyMap(int64_t recent_entries) {
  if constexpr (std::is_same_v<Map, LayeredMap>) {
    LayeredMap::Limits l;
    if (recent_entries > 0)
      l.recent_entries = static_cast<size_t>(recent_entries);
    return LayeredMap(l);
  } else {
    return Map();
  }
}

void Compact(index::store::KVStore& store) {
  if (auto* m = dynamic_cast<KVStoreMaintenance*>(&store)) {
    if (!m->Compact().ok()) std::abort();
  }
}

// 10^5 documents from an empty store (4 x 10^6 posting rows), then a
// compaction: time per batch (the compaction included), the compaction
// alone, bytes per posting row before and after it.
template <class Map>
void BM_Build(benchmark::State& state) {
  double before_compact = 0, after_compact = 0, compact_ms = 0;
  for (auto _ : state) {
    const size_t before = BytesOf<Map>();
    auto l = Load<Map>(100000 * kRowsPerDoc, EmptyMap<Map>(state.range(0)));
    before_compact = static_cast<double>(BytesOf<Map>() - before) / l->rows;
    const auto start = std::chrono::steady_clock::now();
    Compact(*l->store);
    compact_ms = std::chrono::duration<double, std::milli>(
                     std::chrono::steady_clock::now() - start)
                     .count();
    after_compact = static_cast<double>(BytesOf<Map>() - before) / l->rows;
    state.PauseTiming();
    l.reset();
    state.ResumeTiming();
  }
  state.counters["per_batch"] =
      benchmark::Counter(100000, benchmark::Counter::kIsIterationInvariantRate |
                                     benchmark::Counter::kInvert);
  state.counters["bytes_per_row"] = before_compact;
  state.counters["bytes_per_row_compacted"] = after_compact;
  state.counters["compact_ms"] = compact_ms;
}

// A store of 10^6 posting rows, compacted (one run for the layered map), or
// not (arg 1: the state after many updates, several runs and the mutable
// levels), shared by the read benchmarks.
template <class Map>
Loaded& Fixture(bool compacted) {
  static std::map<bool, std::unique_ptr<Loaded>> loaded;
  auto& slot = loaded[compacted];
  if (!slot) {
    slot = Load<Map>(1000000);
    if (compacted) Compact(*slot->store);
  }
  return *slot;
}

template <class Map>
void BM_Scan10k(benchmark::State& state) {
  Loaded& l = Fixture<Map>(state.range(0) == 0);
  auto reader = std::move(l.store->Reader()).value();
  std::unique_ptr<KVIterator> it = reader->PrefixIterator("t");
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    it->Seek(l.sample[i++ % l.sample.size()]);
    for (int n = 0; n < 10000 && it->Valid(); ++n, it->Next()) {
      index::store::KVEntry e = it->Current();
      bytes += e.key.size() + e.value.size();
    }
  }
  benchmark::DoNotOptimize(bytes);
  (void)it->Close();
  state.counters["per_row"] =
      benchmark::Counter(10000, benchmark::Counter::kIsIterationInvariantRate |
                                    benchmark::Counter::kInvert);
}

template <class Map>
void BM_GetPresent(benchmark::State& state) {
  Loaded& l = Fixture<Map>(state.range(0) == 0);
  auto reader = std::move(l.store->Reader()).value();
  size_t i = 0, found = 0;
  for (auto _ : state) {
    auto v = reader->Get(l.sample[i++ % l.sample.size()]);
    found += v->has_value();
    benchmark::DoNotOptimize(v);
  }
  if (found != i) state.SkipWithError("present key not found");
}

template <class Map>
void BM_OpenIterator(benchmark::State& state) {
  Loaded& l = Fixture<Map>(state.range(0) == 0);
  auto reader = std::move(l.store->Reader()).value();
  size_t i = 0;
  for (auto _ : state) {
    std::string_view k = l.sample[i++ % l.sample.size()];
    auto it = reader->PrefixIterator(k.substr(0, 6));
    benchmark::DoNotOptimize(it->Valid());
    (void)it->Close();
  }
}

BENCHMARK_TEMPLATE(BM_Build, PersistentMap)
    ->Name("Build/btree")
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Build, LayeredMap)
    ->Name("Build/layered")
    ->Arg(0)
    ->Arg(16384)
    ->Arg(32768)
    ->Arg(131072)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Scan10k, PersistentMap)->Name("Scan10k/btree")->Arg(0);
BENCHMARK_TEMPLATE(BM_Scan10k, LayeredMap)
    ->Name("Scan10k/layered")
    ->Arg(0)
    ->Arg(1);
BENCHMARK_TEMPLATE(BM_GetPresent, PersistentMap)
    ->Name("GetPresent/btree")
    ->Arg(0);
BENCHMARK_TEMPLATE(BM_GetPresent, LayeredMap)
    ->Name("GetPresent/layered")
    ->Arg(0)
    ->Arg(1);
BENCHMARK_TEMPLATE(BM_OpenIterator, PersistentMap)
    ->Name("OpenIterator/btree")
    ->Arg(0);
BENCHMARK_TEMPLATE(BM_OpenIterator, LayeredMap)
    ->Name("OpenIterator/layered")
    ->Arg(0)
    ->Arg(1);

}  // namespace
}  // namespace trovix::bench

BENCHMARK_MAIN();
