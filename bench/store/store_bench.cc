// The in-memory store on rows shaped like the index's: posting keys ('t', a
// 2-byte field, a term from a Zipf-distributed vocabulary, 0xFF, an 11-byte
// document id) with 12-byte values, and dictionary keys ('d', field, term)
// updated by merges. Each "document" is one batch of 40 posting sets and 30
// dictionary merges. Every benchmark runs on the store (copy-on-write B+tree)
// and, side by side, on the same store machinery over a path-copying treap.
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
#include "engine/index/store/kvstore.h"
#include "engine/index/store/treap/persistent_map.h"
#include "engine/index/store/treap/store_impl.h"

namespace trovix::bench {
namespace {

using index::store::KVBatch;
using index::store::KVIterator;
using index::store::KVReader;
using index::store::KVStore;
using index::store::MergeOperator;

// The index's dictionary merge: a varint count plus 8-byte deltas.
class CountMerge : public MergeOperator {
 public:
  bool FullMerge(std::string_view, std::optional<std::string_view> existing,
                 std::span<const std::string> operands,
                 std::string* out) const override {
    uint64_t count = 0;
    if (existing && !existing->empty()) {
      int shift = 0;
      for (unsigned char c : *existing) {
        count |= uint64_t(c & 0x7f) << shift;
        shift += 7;
        if ((c & 0x80) == 0) break;
      }
    }
    for (const std::string& o : operands) {
      if (o.size() < 8) return false;
      int64_t delta;
      std::memcpy(&delta, o.data(), 8);
      count += static_cast<uint64_t>(delta);
    }
    out->clear();
    do {
      char c = static_cast<char>(count & 0x7f);
      count >>= 7;
      if (count != 0) c = static_cast<char>(c | 0x80);
      out->push_back(c);
    } while (count != 0);
    return true;
  }
  bool PartialMerge(std::string_view, std::string_view left,
                    std::string_view right, std::string* out) const override {
    if (left.size() < 8 || right.size() < 8) return false;
    int64_t a, b;
    std::memcpy(&a, left.data(), 8);
    std::memcpy(&b, right.data(), 8);
    int64_t sum = static_cast<int64_t>(uint64_t(a) + uint64_t(b));
    out->assign(10, '\0');
    std::memcpy(out->data(), &sum, 8);
    return true;
  }
  std::string Name() const override { return "count"; }
};

constexpr int kVocabulary = 50000;
constexpr int kTermsPerDoc = 20;
constexpr int kMergedTerms = 15;  // x 2 fields = 30 merges per batch
constexpr int kRowsPerDoc = 2 * kTermsPerDoc;

// Documents: 20 distinct Zipf-drawn terms, posted in two fields.
class Corpus {
 public:
  Corpus() : rng_(7) {
    std::uniform_int_distribution<int> len(3, 12), letter('a', 'z');
    for (int i = 0; i < kVocabulary; ++i) {
      std::string t;
      for (int j = len(rng_); j > 0; --j) t += static_cast<char>(letter(rng_));
      terms_.push_back(t + std::to_string(i));  // distinct
    }
    double sum = 0;
    for (int i = 1; i <= kVocabulary; ++i) {
      sum += 1.0 / i;
      cdf_.push_back(sum);
    }
    for (double& c : cdf_) c /= sum;
  }

  struct Doc {
    std::vector<std::string> postings;  // 40 keys
    std::vector<std::string> dictionary;  // 30 keys
  };

  Doc Next() {
    Doc d;
    std::string id;
    for (int i = 0; i < 11; ++i) id += kIdChars[rng_() % 64];
    std::vector<int> chosen;
    std::uniform_real_distribution<double> u(0, 1);
    while (chosen.size() < kTermsPerDoc) {
      int t = static_cast<int>(
          std::lower_bound(cdf_.begin(), cdf_.end(), u(rng_)) - cdf_.begin());
      t = std::min(t, kVocabulary - 1);
      if (std::find(chosen.begin(), chosen.end(), t) == chosen.end()) {
        chosen.push_back(t);
      }
    }
    for (uint16_t field = 0; field < 2; ++field) {
      for (size_t i = 0; i < chosen.size(); ++i) {
        std::string prefix(1, 'd');
        prefix += static_cast<char>(field & 0xff);
        prefix += static_cast<char>(field >> 8);
        prefix += terms_[chosen[i]];
        std::string posting = prefix;
        posting[0] = 't';
        posting += '\xff';
        posting += id;
        d.postings.push_back(std::move(posting));
        if (i < kMergedTerms) d.dictionary.push_back(std::move(prefix));
      }
    }
    return d;
  }

  std::mt19937_64& rng() { return rng_; }

 private:
  static constexpr char kIdChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::mt19937_64 rng_;
  std::vector<std::string> terms_;
  std::vector<double> cdf_;
};

// A store with its corpus and a sample of the posting keys written.
struct Loaded {
  std::unique_ptr<KVStore> store;
  Corpus corpus;
  std::vector<std::string> sample;
  size_t rows = 0;

  void Apply(const Corpus::Doc& d) {
    auto writer = std::move(store->Writer()).value();
    std::unique_ptr<KVBatch> batch = writer->NewBatch();
    char value[12] = {1, 0, 0, 0, 0x3f, static_cast<char>(0x80), 0, 0, 1, 2, 3, 4};
    for (const std::string& k : d.postings) batch->Set(k, {value, sizeof value});
    std::string operand(10, '\0');
    operand[0] = 1;
    for (const std::string& k : d.dictionary) batch->Merge(k, operand);
    if (!writer->ExecuteBatch(batch.get()).ok()) std::abort();
    (void)batch->Close();
    (void)writer->Close();
  }
};

template <class Map>
std::unique_ptr<Loaded> Load(size_t rows) {
  auto l = std::make_unique<Loaded>();
  l->store =
      index::store::treap_impl::NewStoreOver<Map>(std::make_shared<CountMerge>());
  while (l->rows < rows) {
    Corpus::Doc d = l->corpus.Next();
    l->Apply(d);
    l->rows += kRowsPerDoc;
    if (l->sample.size() < 100000 && l->corpus.rng()() % 4 == 0) {
      l->sample.push_back(d.postings[l->corpus.rng()() % d.postings.size()]);
    }
  }
  return l;
}

using index::store::treap::PersistentMap;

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

// Building and dropping the batch alone, without executing it: the part of
// BM_Batch that does not depend on the map.
template <class Map>
void BM_BatchBuildOnly(benchmark::State& state) {
  Corpus corpus;
  std::vector<Corpus::Doc> docs;
  for (int i = 0; i < 1000; ++i) docs.push_back(corpus.Next());
  auto store = index::store::treap_impl::NewStoreOver<Map>(
      std::make_shared<CountMerge>());
  size_t i = 0;
  char value[12] = {};
  std::string operand(10, '\0');
  for (auto _ : state) {
    const Corpus::Doc& d = docs[i++ % docs.size()];
    auto writer = std::move(store->Writer()).value();
    std::unique_ptr<KVBatch> batch = writer->NewBatch();
    for (const std::string& k : d.postings) batch->Set(k, {value, sizeof value});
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
  state.counters["per_batch"] = benchmark::Counter(
      100000, benchmark::Counter::kIsIterationInvariantRate |
                  benchmark::Counter::kInvert);
  if (bytes_per_row > 0) state.counters["bytes_per_row"] = bytes_per_row;
}

#define STORE_BENCH(Map, name)                                               \
  BENCHMARK_TEMPLATE(BM_GetPresent, Map)->Name("GetPresent/" name)->Arg(1000000)->Arg(4000000); \
  BENCHMARK_TEMPLATE(BM_GetAbsent, Map)->Name("GetAbsent/" name)->Arg(1000000)->Arg(4000000); \
  BENCHMARK_TEMPLATE(BM_Scan10k, Map)->Name("Scan10k/" name)->Arg(1000000)->Arg(4000000); \
  BENCHMARK_TEMPLATE(BM_OpenReader, Map)->Name("OpenReader/" name)->Arg(1000000)->Arg(4000000); \
  BENCHMARK_TEMPLATE(BM_OpenIterator, Map)->Name("OpenIterator/" name)->Arg(1000000)->Arg(4000000); \
  BENCHMARK_TEMPLATE(BM_Batch, Map)->Name("Batch/" name)->Args({10000, 0})->Args({1000000, 0})->Args({4000000, 0})->Args({4000000, 1})->Iterations(10000); \
  BENCHMARK_TEMPLATE(BM_BatchBuildOnly, Map)->Name("BatchBuildOnly/" name); \
  BENCHMARK_TEMPLATE(BM_BuildFromEmpty, Map)->Name("BuildFromEmpty/" name)->Iterations(1)->Unit(benchmark::kMillisecond)

STORE_BENCH(PersistentMap, "btree");
STORE_BENCH(BaselineTreap, "treap");

}  // namespace
}  // namespace trovix::bench

BENCHMARK_MAIN();
