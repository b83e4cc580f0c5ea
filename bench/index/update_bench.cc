// Update of short quotes into an in-memory "upside_down" index, and the cost
// of handing work to the analysis queue and getting the result back.
//
//   BM_Update/queue      Update through the 4-worker analysis queue
//   BM_Update/inline     the same with analysis on the caller's thread
//                        (the difference is the queue's hand-over cost)
//   BM_Update/nullstore  analysis inline, writes into a store that
//                        discards them: the index's own write path
//   BM_Analyze           analysis alone
//   BM_HandOff/spin      one round trip through AnalysisQueue with an empty
//                        analysis
//   BM_HandOff/park      the same round trip through a plain mutex and
//                        condition-variable rendezvous that always parks

#include <benchmark/benchmark.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/index/null_store.h"
#include "engine/analysis/analyzer/standard/standard.h"
#include "engine/analysis/lang/en/stop_words_en.h"
#include "engine/analysis/token/lowercase/lower_case_filter.h"
#include "engine/analysis/token/stop/stop.h"
#include "engine/analysis/tokenizer/unicode/unicode_tokenizer.h"
#include "engine/document/document.h"
#include "engine/index/store/layered/layered_store.h"
#include "engine/index/upsidedown/upside_down.h"
#include "engine/registry/cache.h"
#include "engine/registry/registry.h"

namespace trovix::index::upsidedown {
namespace {

using bench::Standard;

// Short quotes: 6 to 14 words drawn with a skewed distribution from a
// vocabulary of 5000 made-up words, as the catalogue's quotes are.
class Quotes {
 public:
  Quotes() : rng_(42) {
    for (int i = 0; i < 5000; ++i) {
      std::string w;
      int n = i;
      do {
        w += static_cast<char>('a' + n % 26);
        n /= 26;
      } while (n > 0);
      w += "ex";
      vocab_.push_back(w);
    }
  }
  std::string Next() {
    std::uniform_int_distribution<int> len(6, 14);
    std::uniform_real_distribution<double> u(0, 1);
    std::string text;
    for (int i = len(rng_); i > 0; --i) {
      if (!text.empty()) text += ' ';
      // Roughly Zipf: small ranks much more often.
      size_t rank = static_cast<size_t>(std::pow(5000.0, u(rng_))) - 1;
      text += vocab_[rank % vocab_.size()];
    }
    return text;
  }
  static std::string Key(uint64_t n) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string key(11, 'A');
    uint64_t x = n * 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 11; ++i) {
      key[i] = kAlphabet[x & 63];
      x >>= 6;
    }
    return key;
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> vocab_;
};

using bench::QuoteDoc;

using bench::NullStore;

void BM_Update(benchmark::State& state) {
  Standard();
  bool use_queue = state.range(0) == 1;
  bool null_store = state.range(0) == 2;
  static std::once_flag once;
  std::call_once(once, [] {
    registry::RegisterKVStore(
        "bench_null",
        [](auto, const registry::Config&)
            -> errors::Result<std::unique_ptr<store::KVStore>> {
          return std::unique_ptr<store::KVStore>(std::make_unique<NullStore>());
        });
  });
  std::shared_ptr<AnalysisQueue> queue;
  if (use_queue) queue = NewAnalysisQueue(4);
  UpsideDownVosk idx(null_store ? std::string("bench_null")
                                : std::string(store::layered::kName),
                     store::KVStoreConfig{{"path", ""}}, queue);
  if (!idx.Open().ok()) {
    state.SkipWithError("open failed");
    return;
  }
  Quotes quotes;
  // Documents are made outside the timed region, as the facade's mapping
  // would make them before the update.
  constexpr size_t kBatch = 1024;
  std::vector<std::unique_ptr<document::Document>> docs;
  uint64_t n = 0;
  size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      docs.clear();
      for (size_t i = 0; i < kBatch; ++i) {
        docs.push_back(QuoteDoc(Quotes::Key(n++), quotes.Next()));
      }
      next = 0;
      state.ResumeTiming();
    }
    errors::Status st = idx.Update(*docs[next++]);
    if (!st.ok()) state.SkipWithError(st.message().c_str());
  }
  state.counters["docs"] = static_cast<double>(idx.docCount());
  // Per update: the time from handing the document over to having its rows
  // (analysis plus hand-overs), and the time of the write.
  double updates = static_cast<double>(idx.stats().updates.load());
  if (updates > 0) {
    state.counters["analysis_us"] =
        static_cast<double>(idx.stats().analysisTime.load()) / updates / 1e3;
    state.counters["write_us"] =
        static_cast<double>(idx.stats().indexTime.load()) / updates / 1e3;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(use_queue ? "queue" : (null_store ? "nullstore" : "inline"));
}
BENCHMARK(BM_Update)->Arg(1)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_Analyze(benchmark::State& state) {
  Standard();
  UpsideDownVosk idx(std::string(store::layered::kName),
                     store::KVStoreConfig{{"path", ""}}, nullptr);
  (void)idx.Open();
  Quotes quotes;
  std::vector<std::unique_ptr<document::Document>> docs;
  for (int i = 0; i < 1024; ++i)
    docs.push_back(QuoteDoc(Quotes::Key(i), quotes.Next()));
  size_t i = 0;
  for (auto _ : state) {
    // Analysis consumes the composite field's state; analyse fresh copies.
    state.PauseTiming();
    auto doc = QuoteDoc(docs[i % docs.size()]->ID,
                        std::string(docs[i % docs.size()]->Fields[0]->Value()));
    ++i;
    state.ResumeTiming();
    benchmark::DoNotOptimize(idx.Analyze(*doc));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Analyze)->Unit(benchmark::kMicrosecond);

// An index whose analysis does nothing, to time the hand-over alone.
class EmptyIndex final : public Index {
 public:
  std::unique_ptr<AnalysisResult> Analyze(document::Document&) override {
    return nullptr;
  }
  errors::Result<store::KVStore*> Advanced() override { return nullptr; }
  errors::Status Close() override { return {}; }
  errors::Status Delete(std::string_view) override { return {}; }
  errors::Status DeleteInternal(std::string_view) override { return {}; }
  errors::Status Open() override { return {}; }
  errors::Result<std::unique_ptr<index::IndexReader>> Reader() override {
    return errors::New("none");
  }
  errors::Status SetInternal(std::string_view, std::string_view) override {
    return {};
  }
  nlohmann::json Stats() const override { return {}; }
  StatsMapValues StatsMap() const override { return {}; }
  errors::Status Update(document::Document&) override { return {}; }
};

void BM_HandOffSpin(benchmark::State& state) {
  EmptyIndex index;
  AnalysisQueue queue(4);
  auto* doc = reinterpret_cast<document::Document*>(&index);
  for (auto _ : state) {
    AnalysisWork work = NewAnalysisWork(&index, doc);
    queue.Queue(&work);
    benchmark::DoNotOptimize(work.WaitResult());
  }
}
BENCHMARK(BM_HandOffSpin)->Name("BM_HandOff/spin")->UseRealTime();

// The baseline: a rendezvous that always parks both sides.
class ParkingQueue {
 public:
  explicit ParkingQueue(int workers) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Run(); });
  }
  ~ParkingQueue() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void RoundTrip() {
    Job job;
    {
      std::lock_guard lock(mu_);
      pending_.push_back(&job);
    }
    cv_.notify_one();
    std::unique_lock lock(job.mu);
    job.cv.wait(lock, [&] { return job.done; });
  }

 private:
  struct Job {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  void Run() {
    while (true) {
      Job* job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !pending_.empty(); });
        if (stop_) return;
        job = pending_.back();
        pending_.pop_back();
      }
      {
        std::lock_guard lock(job->mu);
        job->done = true;
      }
      job->cv.notify_one();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Job*> pending_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

void BM_HandOffPark(benchmark::State& state) {
  ParkingQueue queue(4);
  for (auto _ : state) queue.RoundTrip();
}
BENCHMARK(BM_HandOffPark)->Name("BM_HandOff/park")->UseRealTime();

}  // namespace
}  // namespace trovix::index::upsidedown

BENCHMARK_MAIN();
