// The in-memory store on rows shaped like the index's: posting keys ('t', a
// 2-byte field, a term from a Zipf-distributed vocabulary, 0xFF, an 11-byte
// document id) with 12-byte values, and dictionary keys ('d', field, term)
// updated by merges. Each "document" is one batch of 40 posting sets and 30
// dictionary merges (the corpus is in store_corpus.h). Every benchmark runs on
// the store (copy-on-write B+tree) and, side by side, on the same store
// machinery over a path-copying treap.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/store/baseline_treap.h"
#include "bench/store/store_corpus.h"
#include "engine/index/store/kvstore.h"
#include "engine/index/store/layered/persistent_map.h"
#include "engine/index/store/layered/store_impl.h"

namespace trovix::bench {
namespace {

using index::store::KVBatch;
using index::store::KVIterator;
using index::store::KVReader;

using index::store::layered::PersistentMap;

// The map as a small mutable level over sorted runs would set it: leaves
// split in halves.
class HalvingMap : public PersistentMap {
 public:
  HalvingMap() : PersistentMap(LeafSplit::kHalve) {}
};

// One loaded store per map kind and size, shared by the read benchmarks and
// dropped after the batch benchmark (which grows it).
template <class Map>
std::map<size_t, std::unique_ptr<Loaded>>& Fixtures() {
  static std::map<size_t, std::unique_ptr<Loaded>> loaded;
  return loaded;
}
template <class Map>
Loaded& Fixture(size_t rows) {
  auto& slot = Fixtures<Map>()[rows];
  if (!slot) slot = Load<Map>(rows);
  return *slot;
}

template <class Map>
void BM_GetPresent(benchmark::State& state) {
  Loaded& l = Fixture<Map>(state.range(0));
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
void BM_GetAbsent(benchmark::State& state) {
  Loaded& l = Fixture<Map>(state.range(0));
  auto reader = std::move(l.store->Reader()).value();
  std::vector<std::string> absent;
  for (const std::string& k : l.sample) {
    std::string a = k;
    a.back() = '!';  // not an id character
    absent.push_back(a);
  }
  size_t i = 0, found = 0;
  for (auto _ : state) {
    auto v = reader->Get(absent[i++ % absent.size()]);
    found += v->has_value();
    benchmark::DoNotOptimize(v);
  }
  if (found != 0) state.SkipWithError("absent key found");
}

constexpr int kScanRows = 10000;

template <class Map>
void BM_Scan10k(benchmark::State& state) {
  Loaded& l = Fixture<Map>(state.range(0));
  auto reader = std::move(l.store->Reader()).value();
  std::unique_ptr<KVIterator> it = reader->PrefixIterator("t");
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    it->Seek(l.sample[i++ % l.sample.size()]);
    for (int n = 0; n < kScanRows && it->Valid(); ++n, it->Next()) {
      index::store::KVEntry e = it->Current();
      bytes += e.key.size() + e.value.size();
    }
  }
  benchmark::DoNotOptimize(bytes);
  (void)it->Close();
  state.counters["per_row"] = benchmark::Counter(
      kScanRows, benchmark::Counter::kIsIterationInvariantRate |
                     benchmark::Counter::kInvert);
}

template <class Map>
void BM_OpenReader(benchmark::State& state) {
  Loaded& l = Fixture<Map>(state.range(0));
  for (auto _ : state) {
    auto reader = std::move(l.store->Reader()).value();
    benchmark::DoNotOptimize(reader.get());
    (void)reader->Close();
  }
}

template <class Map>
void BM_OpenIterator(benchmark::State& state) {
  Loaded& l = Fixture<Map>(state.range(0));
  auto reader = std::move(l.store->Reader()).value();
  size_t i = 0;
  for (auto _ : state) {
    std::string_view k = l.sample[i++ % l.sample.size()];
    auto it = reader->PrefixIterator(k.substr(0, 6));
    benchmark::DoNotOptimize(it->Valid());
    (void)it->Close();
  }
}

// One document batch (40 sets, 30 merges) per iteration, onto the loaded
// store, which grows by 40 rows each time. Building the batch is included.
// With arg 1 a reader is held open across each batch, so every batch copies
// the nodes it changes instead of updating them in place.
template <class Map>
void BM_Batch(benchmark::State& state) {
  Loaded& l = Fixture<Map>(state.range(0));
  bool snapshot = state.range(1) != 0;
  std::vector<Corpus::Doc> docs;
  for (int i = 0; i < 10000; ++i) docs.push_back(l.corpus.Next());
  size_t i = 0;
  for (auto _ : state) {
    std::unique_ptr<KVReader> held;
    if (snapshot) {
      state.PauseTiming();
      held = std::move(l.store->Reader()).value();
      state.ResumeTiming();
    }
    l.Apply(docs[i++ % docs.size()]);
    if (snapshot) {
      state.PauseTiming();
      held.reset();
      state.ResumeTiming();
    }
  }
  l.rows += i * kRowsPerDoc;
  // The last batch run of each map kind frees its stores.
  if (state.range(1) != 0) Fixtures<Map>().clear();
}

// Document batches onto a store that starts empty and is replaced by an
// empty one (timing paused) whenever it holds <rows> posting rows: the regime
// of a small mutable level written out to sorted runs when full. Each store
// receives distinct documents, so it grows by 40 rows per batch.
template <class Map>
void BM_BatchBounded(benchmark::State& state) {
  const size_t bound = state.range(0);
  Corpus corpus;
  std::vector<Corpus::Doc> docs;
  const size_t doc_count = std::max<size_t>(10000, bound / kRowsPerDoc + 1);
  for (size_t i = 0; i < doc_count; ++i) docs.push_back(corpus.Next());
  auto new_store = [] {
    return index::store::layered_impl::NewStoreOver<Map>(
        std::make_shared<CountMerge>());
  };
  Loaded l;
  l.store = new_store();
  size_t i = 0, stores = 1;
  for (auto _ : state) {
    if (l.rows >= bound) {
      state.PauseTiming();
      l.store = new_store();
      l.rows = 0;
      ++stores;
      state.ResumeTiming();
    }
    l.Apply(docs[i++ % docs.size()]);
    l.rows += kRowsPerDoc;
  }
  state.counters["stores"] = static_cast<double>(stores);
}

// Building and dropping the batch alone, without executing it: the part of
// BM_Batch that does not depend on the map.
template <class Map>
void BM_BatchBuildOnly(benchmark::State& state) {
  Corpus corpus;
  std::vector<Corpus::Doc> docs;
  for (int i = 0; i < 1000; ++i) docs.push_back(corpus.Next());
  auto store = index::store::layered_impl::NewStoreOver<Map>(
      std::make_shared<CountMerge>());
  size_t i = 0;
  char value[12] = {};
  std::string operand(10, '\0');
  for (auto _ : state) {
    const Corpus::Doc& d = docs[i++ % docs.size()];
    auto writer = std::move(store->Writer()).value();
    std::unique_ptr<KVBatch> batch = writer->NewBatch();
    for (const std::string& k : d.postings)
      batch->Set(k, {value, sizeof value});
    for (const std::string& k : d.dictionary) batch->Merge(k, operand);
    benchmark::DoNotOptimize(batch.get());
  }
}

// Bytes the map kind's nodes hold across the process, when it reports them.
template <class Map>
size_t AllocatedBytesOf() {
  if constexpr (requires { Map::AllocatedBytes(); }) {
    return Map::AllocatedBytes();
  } else {
    return 0;
  }
}

// 10^5 documents from an empty store to 4 x 10^6 rows; time per batch, and
// (for a map that reports its bytes) the map's bytes per posting row, the
// dictionary rows' bytes included.
template <class Map>
void BM_BuildFromEmpty(benchmark::State& state) {
  double bytes_per_row = 0;
  for (auto _ : state) {
    const size_t before = AllocatedBytesOf<Map>();
    auto l = Load<Map>(100000 * kRowsPerDoc);
    state.PauseTiming();
    bytes_per_row =
        static_cast<double>(AllocatedBytesOf<Map>() - before) / l->rows;
    l.reset();
    state.ResumeTiming();
  }
  state.counters["per_batch"] =
      benchmark::Counter(100000, benchmark::Counter::kIsIterationInvariantRate |
                                     benchmark::Counter::kInvert);
  if (bytes_per_row > 0) state.counters["bytes_per_row"] = bytes_per_row;
}

#define STORE_BENCH(Map, name)                                              \
  BENCHMARK_TEMPLATE(BM_GetPresent, Map)                                    \
      ->Name("GetPresent/" name)                                            \
      ->Arg(1000000)                                                        \
      ->Arg(4000000);                                                       \
  BENCHMARK_TEMPLATE(BM_GetAbsent, Map)                                     \
      ->Name("GetAbsent/" name)                                             \
      ->Arg(1000000)                                                        \
      ->Arg(4000000);                                                       \
  BENCHMARK_TEMPLATE(BM_Scan10k, Map)                                       \
      ->Name("Scan10k/" name)                                               \
      ->Arg(1000000)                                                        \
      ->Arg(4000000);                                                       \
  BENCHMARK_TEMPLATE(BM_OpenReader, Map)                                    \
      ->Name("OpenReader/" name)                                            \
      ->Arg(1000000)                                                        \
      ->Arg(4000000);                                                       \
  BENCHMARK_TEMPLATE(BM_OpenIterator, Map)                                  \
      ->Name("OpenIterator/" name)                                          \
      ->Arg(1000000)                                                        \
      ->Arg(4000000);                                                       \
  BENCHMARK_TEMPLATE(BM_Batch, Map)                                         \
      ->Name("Batch/" name)                                                 \
      ->Args({10000, 0})                                                    \
      ->Args({1000000, 0})                                                  \
      ->Args({4000000, 0})                                                  \
      ->Args({4000000, 1})                                                  \
      ->Iterations(10000);                                                  \
  BENCHMARK_TEMPLATE(BM_BatchBounded, Map)                                  \
      ->Name("BatchBounded/" name)                                          \
      ->Arg(4000)                                                           \
      ->Arg(20000)                                                          \
      ->Arg(80000)                                                          \
      ->Arg(320000)                                                         \
      ->Iterations(32000);                                                  \
  BENCHMARK_TEMPLATE(BM_BatchBuildOnly, Map)->Name("BatchBuildOnly/" name); \
  BENCHMARK_TEMPLATE(BM_BuildFromEmpty, Map)                                \
      ->Name("BuildFromEmpty/" name)                                        \
      ->Iterations(1)                                                       \
      ->Unit(benchmark::kMillisecond)

STORE_BENCH(PersistentMap, "btree");
STORE_BENCH(BaselineTreap, "treap");
BENCHMARK_TEMPLATE(BM_BatchBounded, HalvingMap)
    ->Name("BatchBounded/halving")
    ->Arg(4000)
    ->Arg(20000)
    ->Arg(80000)
    ->Arg(320000)
    ->Iterations(32000);
BENCHMARK_TEMPLATE(BM_BuildFromEmpty, HalvingMap)
    ->Name("BuildFromEmpty/halving")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trovix::bench

BENCHMARK_MAIN();
