// Search benchmarks: a 3-word match query, top 10 by score, over an index of
// 10^5 quotes.
//
// The catalogue and queries come from the files named by TROVIX_CATALOGUE
// and TROVIX_QUERIES (bench/support/catalogue.h; the 3-word query lines are
// used), as written by tools/gen_catalogue.py; without them a deterministic
// synthetic catalogue is generated in process.
//
// Variants, side by side:
//   Search/list, Search/heap  our query, searchers and collector over the
//                             real index (reader, searcher, collection),
//                             with the list or the heap disjunction
//   Facade                    the same search through the facade's Search
//   CollectOnly               collection alone over a fake index holding the
//                             same postings in plain vectors: the search
//                             code's own cost, without the store's
//   QuerySet                  every line of the query file (1 to 4 words,
//                             some matching nothing) through the facade:
//                             mean and 99th-percentile latency
// Counters: postings visited and heap allocations per query, ns per posting.
//
// With TROVIX_BENCH_DUMP naming a file, every query's total, maximum score
// and hits (ids and the scores' bits) are written there first, through the
// facade and through the heap disjunction, so that two builds can be
// compared for identical results.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/support/alloc_counter.h"
#include "bench/support/catalogue.h"
#include "engine/context/context.h"
#include "engine/facade/index.h"
#include "engine/facade/search.h"
#include "engine/index/index.h"
#include "engine/mapping/index_mapping.h"
#include "engine/search/collector/topn.h"
#include "engine/search/query/match_query.h"
#include "engine/search/searcher/disjunction_searcher.h"
#include "engine/search/searcher/term_searcher.h"
#include "engine/search/testing/fake_index.h"

namespace trovix::search {
namespace {

struct Quote {
  std::string text, key;
};

// A deterministic stand-in for the generated catalogue: Zipf-distributed
// made-up words, 8 to 24 per quote.
void Synthesize(std::vector<Quote>& quotes, std::vector<std::string>& queries) {
  std::mt19937 rng(1);
  const char* syllables[] = {"ra", "to", "mi", "ne", "lu", "sa", "ko", "di",
                             "pe", "vo", "ga", "ri", "bu", "fe", "zo", "la"};
  std::vector<std::string> vocab;
  for (int i = 0; i < 30000; ++i) {
    std::string w;
    for (int n = 2 + i % 3, k = i; n > 0; --n, k /= 16) w += syllables[k % 16];
    vocab.push_back(w + std::to_string(i % 7));
  }
  std::vector<double> cdf;
  double sum = 0;
  for (size_t i = 0; i < vocab.size(); ++i)
    cdf.push_back(sum += 1 / std::pow(i + 1, 1.1));
  auto word = [&] {
    double x = std::uniform_real_distribution<>(0, sum)(rng);
    return vocab[std::lower_bound(cdf.begin(), cdf.end(), x) - cdf.begin()];
  };
  for (int d = 0; d < 100000; ++d) {
    std::string text;
    for (int n = 8 + rng() % 17; n > 0; --n) text += word() + " ";
    char key[16];
    snprintf(key, sizeof key, "k%010d", d);
    quotes.push_back({text, key});
  }
  for (int q = 0; q < 300; ++q)
    queries.push_back(word() + " " + word() + " " + word());
}

struct Corpus {
  std::shared_ptr<mapping::IndexMappingImpl> mapping;
  std::unique_ptr<Index> index;
  std::vector<std::string> queries;      // 3 words each
  std::vector<std::string> all_queries;  // every line of the query file
  size_t docs = 0;
};

Corpus& TheCorpus() {
  static Corpus* corpus = [] {
    auto* c = new Corpus;
    std::vector<Quote> quotes;
    if (!bench::Catalogue().empty() && !bench::Queries().empty()) {
      for (const auto& r : bench::Catalogue())
        quotes.push_back({r.text, r.key});
      for (const std::string& line : bench::Queries()) {
        c->all_queries.push_back(line);
        std::istringstream words(line);
        int n = 0;
        for (std::string w; words >> w;) ++n;
        if (n == 3) c->queries.push_back(line);
      }
    } else {
      Synthesize(quotes, c->queries);
      c->all_queries = c->queries;
    }
    c->mapping = mapping::NewIndexMapping();
    c->index = NewMemOnly(c->mapping).value();
    auto start = std::chrono::steady_clock::now();
    // Loaded as the bot loads its catalogue, so the store is in the shape
    // the bot's searches read (one sorted run).
    errors::Status loaded = c->index->IndexTexts(
        quotes.size(),
        [&quotes](size_t n) {
          return Index::Text{quotes[n].key, quotes[n].text};
        },
        [&quotes](size_t n, const errors::Status& err) {
          if (!err.ok()) {
            std::fprintf(stderr, "index %s: %s\n", quotes[n].key.c_str(),
                         err.message().c_str());
          }
        });
    if (!loaded.ok()) {
      std::fprintf(stderr, "cannot build the index: %s\n",
                   loaded.message().c_str());
      std::exit(1);
    }
    c->docs = quotes.size();
    std::fprintf(
        stderr, "indexed %zu quotes in %.1f s; %zu 3-word queries\n",
        quotes.size(),
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count(),
        c->queries.size());
    return c;
  }();
  return *corpus;
}

// Figures of one benchmark run.
struct Tally {
  double ns = 0;
  double postings = 0;
  double allocs = 0;
  double hits = 0;
  int64_t queries = 0;

  void Report(benchmark::State& state) const {
    state.counters["postings/query"] = postings / queries;
    state.counters["ns/posting"] = ns / postings;
    state.counters["allocs/query"] = allocs / queries;
    state.counters["hits/query"] = hits / queries;
  }
};

// Reader, match query, searcher and top-10 collection over the real index.
void BM_Search(benchmark::State& state) {
  Corpus& c = TheCorpus();
  const bool heap = state.range(0) != 0;
  SearcherOptions options;
  options.DisjunctionHeapTakeover = heap ? 0 : 10;
  index::Index* inner = c.index->Advanced().value();
  Tally t;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& text = c.queries[i++ % c.queries.size()];
    auto start = std::chrono::steady_clock::now();
    const int64_t allocs_before = trovix::bench::Allocations();
    trovix::bench::CountAllocations(true);
    auto reader = inner->Reader().value();
    query::MatchQuery q(text);
    SearcherPtr s = q.Searcher(*reader, *c.mapping, options).value();
    collector::TopNCollector col(10, 0, SortOrder::ByScoreDescending());
    errors::Status err = col.Collect(*context::Background(), *s, *reader);
    (void)s->Close();
    (void)reader->Close();
    trovix::bench::CountAllocations(false);
    t.ns += std::chrono::duration<double, std::nano>(
                std::chrono::steady_clock::now() - start)
                .count();
    t.allocs += trovix::bench::Allocations() - allocs_before;
    t.postings += s->Count();
    t.hits += col.Total();
    ++t.queries;
    if (!err.ok()) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(col.Results().data());
  }
  t.Report(state);
}
BENCHMARK(BM_Search)->ArgName("heap")->Arg(0)->Arg(1)->Unit(
    benchmark::kMicrosecond);

// The road: the facade's Search of a match query for ten hits.
void BM_Facade(benchmark::State& state) {
  Corpus& c = TheCorpus();
  Tally t;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& text = c.queries[i++ % c.queries.size()];
    auto start = std::chrono::steady_clock::now();
    const int64_t allocs_before = trovix::bench::Allocations();
    trovix::bench::CountAllocations(true);
    SearchRequest req = NewSearchRequest(query::NewMatchQuery(text));
    auto r = c.index->Search(req);
    trovix::bench::CountAllocations(false);
    t.ns += std::chrono::duration<double, std::nano>(
                std::chrono::steady_clock::now() - start)
                .count();
    t.allocs += trovix::bench::Allocations() - allocs_before;
    if (!r.ok()) {
      state.SkipWithError(r.status().message().c_str());
      break;
    }
    t.hits += r->Total;
    // Every match is one or more postings; the searcher is gone here, so
    // count postings as the matched total (a lower bound).
    t.postings += r->Total;
    ++t.queries;
  }
  t.Report(state);
}
BENCHMARK(BM_Facade)->Unit(benchmark::kMicrosecond);

// The floor under BM_Search: the same postings read through the index's term
// field readers alone (reader snapshot, one reader per analysed word, every
// posting stepped into one reused record), with no searcher or collector.
// all:0 reads the 3-word queries' postings, all:1 those of the whole set.
void BM_ReadPostingsOnly(benchmark::State& state) {
  Corpus& c = TheCorpus();
  index::Index* inner = c.index->Advanced().value();
  auto analyzer = c.mapping->AnalyzerNamed("standard");
  std::vector<std::vector<std::string>> terms;
  for (const std::string& text : state.range(0) ? c.all_queries : c.queries) {
    analysis::TokenStream ts = analyzer->AnalyzeCopy(text);
    std::vector<std::string> words;
    for (const analysis::Token* tok : ts) words.emplace_back(tok->text());
    terms.push_back(std::move(words));
  }
  Tally t;
  size_t i = 0;
  for (auto _ : state) {
    const std::vector<std::string>& words = terms[i++ % terms.size()];
    auto start = std::chrono::steady_clock::now();
    const int64_t allocs_before = trovix::bench::Allocations();
    trovix::bench::CountAllocations(true);
    auto reader = inner->Reader().value();
    index::TermFieldDoc tfd;
    uint64_t n = 0;
    for (const std::string& w : words) {
      auto tfr = reader->TermFieldReader(w, "_all", true, true, false).value();
      for (;;) {
        tfd.Reset();
        auto p = tfr->Next(&tfd);
        if (!p.ok() || *p == nullptr) break;
        ++n;
      }
      (void)tfr->Close();
    }
    (void)reader->Close();
    trovix::bench::CountAllocations(false);
    t.ns += std::chrono::duration<double, std::nano>(
                std::chrono::steady_clock::now() - start)
                .count();
    t.allocs += trovix::bench::Allocations() - allocs_before;
    t.postings += n;
    ++t.queries;
  }
  t.Report(state);
}
BENCHMARK(BM_ReadPostingsOnly)
    ->ArgName("all")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

// Collection alone over the same postings held in plain vectors.
void BM_CollectOnly(benchmark::State& state) {
  Corpus& c = TheCorpus();
  index::Index* inner = c.index->Advanced().value();
  auto real = inner->Reader().value();
  testing::FakeIndexReader fake(c.docs);
  std::vector<std::vector<std::string>> terms;  // per query, analysed
  auto analyzer = c.mapping->AnalyzerNamed("standard");
  std::map<std::string, bool> copied;
  for (const std::string& text : c.queries) {
    analysis::TokenStream ts = analyzer->AnalyzeCopy(text);
    std::vector<std::string> words;
    for (const analysis::Token* tok : ts) {
      std::string w(tok->text());
      words.push_back(w);
      if (copied[w]) continue;
      copied[w] = true;
      auto tfr = real->TermFieldReader(w, "_all", true, true, false).value();
      std::vector<testing::FakePosting> postings;
      index::TermFieldDoc tfd;
      for (;;) {
        tfd.Reset();
        auto p = tfr->Next(&tfd).value();
        if (p == nullptr) break;
        postings.push_back({std::string(p->ID.view()), p->Freq, p->Norm});
      }
      (void)tfr->Close();
      fake.Add("_all", w, std::move(postings));
    }
    terms.push_back(std::move(words));
  }
  (void)real->Close();

  Tally t;
  size_t i = 0;
  for (auto _ : state) {
    const std::vector<std::string>& words = terms[i++ % terms.size()];
    std::vector<SearcherPtr> children;
    for (const std::string& w : words) {
      children.push_back(
          searcher::NewTermSearcher(fake, w, "_all", 1.0, {}).value());
    }
    SearcherPtr s =
        searcher::NewDisjunctionSearcher(fake, std::move(children), 1, {})
            .value();
    auto start = std::chrono::steady_clock::now();
    const int64_t allocs_before = trovix::bench::Allocations();
    trovix::bench::CountAllocations(true);
    collector::TopNCollector col(10, 0, SortOrder::ByScoreDescending());
    errors::Status err = col.Collect(*context::Background(), *s, fake);
    trovix::bench::CountAllocations(false);
    t.ns += std::chrono::duration<double, std::nano>(
                std::chrono::steady_clock::now() - start)
                .count();
    t.allocs += trovix::bench::Allocations() - allocs_before;
    t.postings += s->Count();
    t.hits += col.Total();
    ++t.queries;
    (void)s->Close();
    if (!err.ok()) state.SkipWithError(err.message().c_str());
  }
  t.Report(state);
}
BENCHMARK(BM_CollectOnly)->Unit(benchmark::kMicrosecond);

// Collection over synthetic postings, no index at all: three terms of
// state.range(0) postings each, overlapping in part.
void BM_CollectSynthetic(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  testing::FakeIndexReader fake(2 * n);
  const char* words[] = {"w1", "w2", "w3"};
  for (int t = 0; t < 3; ++t) {
    std::vector<testing::FakePosting> postings;
    for (int d = 0; d < 2 * n; ++d) {
      if ((d * 7 + t * 5) % 2 != 0) continue;
      char id[16];
      snprintf(id, sizeof id, "k%010d", d);
      postings.push_back({id, uint64_t(1 + d % 3), 1.0 / (1 + d % 5)});
    }
    fake.Add("_all", words[t], std::move(postings));
  }
  Tally t;
  for (auto _ : state) {
    std::vector<SearcherPtr> children;
    for (const char* w : words) {
      children.push_back(
          searcher::NewTermSearcher(fake, w, "_all", 1.0, {}).value());
    }
    SearcherPtr s =
        searcher::NewDisjunctionSearcher(fake, std::move(children), 1, {})
            .value();
    auto start = std::chrono::steady_clock::now();
    const int64_t allocs_before = trovix::bench::Allocations();
    trovix::bench::CountAllocations(true);
    collector::TopNCollector col(10, 0, SortOrder::ByScoreDescending());
    errors::Status err = col.Collect(*context::Background(), *s, fake);
    trovix::bench::CountAllocations(false);
    t.ns += std::chrono::duration<double, std::nano>(
                std::chrono::steady_clock::now() - start)
                .count();
    t.allocs += trovix::bench::Allocations() - allocs_before;
    t.postings += s->Count();
    t.hits += col.Total();
    ++t.queries;
    (void)s->Close();
    if (!err.ok()) state.SkipWithError(err.message().c_str());
  }
  t.Report(state);
}
BENCHMARK(BM_CollectSynthetic)
    ->Arg(1000)
    ->Arg(50000)
    ->Unit(benchmark::kMicrosecond);

// Runs one query through the facade, appending its latency; adds the
// matched total to `hits`. False (with the benchmark marked failed) on error.
bool TimedQuery(benchmark::State& state, Corpus& c, const std::string& text,
                std::vector<double>& latencies, double& hits) {
  auto start = std::chrono::steady_clock::now();
  SearchRequest req = NewSearchRequest(query::NewMatchQuery(text));
  auto r = c.index->Search(req);
  latencies.push_back(std::chrono::duration<double, std::micro>(
                          std::chrono::steady_clock::now() - start)
                          .count());
  if (!r.ok()) {
    state.SkipWithError(r.status().message().c_str());
    return false;
  }
  hits += r->Total;
  return true;
}

// The mean and the 99th percentile of the latencies, and hits per query.
void ReportLatencies(benchmark::State& state, std::vector<double>& latencies,
                     double hits) {
  if (latencies.empty()) return;
  double sum = 0;
  for (double l : latencies) sum += l;
  std::sort(latencies.begin(), latencies.end());
  state.counters["mean_us"] = sum / latencies.size();
  state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
  state.counters["hits/query"] = hits / latencies.size();
}

// Every query of the set through the facade, one after another; reports the
// mean and the 99th percentile of the per-query latency.
void BM_QuerySet(benchmark::State& state) {
  Corpus& c = TheCorpus();
  std::vector<double> latencies;
  latencies.reserve(1 << 16);
  size_t i = 0;
  double hits = 0;
  for (auto _ : state) {
    const std::string& text = c.all_queries[i++ % c.all_queries.size()];
    if (!TimedQuery(state, c, text, latencies, hits)) break;
  }
  ReportLatencies(state, latencies, hits);
}
BENCHMARK(BM_QuerySet)->Unit(benchmark::kMicrosecond);

// The same over whole passes of the query set: one iteration runs every
// query once, so the mean and 99th percentile always cover the same mix,
// whatever the number of iterations.
void BM_QuerySetPasses(benchmark::State& state) {
  Corpus& c = TheCorpus();
  std::vector<double> latencies;
  double hits = 0;
  for (auto _ : state) {
    for (const std::string& text : c.all_queries) {
      if (!TimedQuery(state, c, text, latencies, hits)) return;
    }
  }
  ReportLatencies(state, latencies, hits);
}
BENCHMARK(BM_QuerySetPasses)->Unit(benchmark::kMillisecond);

// One line per query and path: the total, the maximum score and the hits
// with the exact bits of their scores.
void Dump(const char* path) {
  Corpus& c = TheCorpus();
  std::FILE* out = std::fopen(path, "w");
  if (out == nullptr) {
    std::fprintf(stderr, "cannot write %s\n", path);
    return;
  }
  auto bits = [](double d) {
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return static_cast<unsigned long long>(b);
  };
  for (const std::string& text : c.all_queries) {
    SearchRequest req = NewSearchRequest(query::NewMatchQuery(text));
    auto r = c.index->Search(req);
    if (!r.ok()) {
      std::fprintf(out, "facade %s: error %s\n", text.c_str(),
                   r.status().message().c_str());
      continue;
    }
    std::fprintf(out, "facade %s: %llu %016llx", text.c_str(),
                 static_cast<unsigned long long>(r->Total), bits(r->MaxScore));
    for (const DocumentMatch& h : r->Hits) {
      std::fprintf(out, " %s=%016llx", h.ID.c_str(), bits(h.Score));
    }
    std::fputc('\n', out);
  }
  // The heap disjunction over the same queries, with a wider window.
  SearcherOptions heap_options;
  heap_options.DisjunctionHeapTakeover = 0;
  index::Index* inner = c.index->Advanced().value();
  for (const std::string& text : c.all_queries) {
    auto reader = inner->Reader().value();
    query::MatchQuery q(text);
    SearcherPtr s = q.Searcher(*reader, *c.mapping, heap_options).value();
    collector::TopNCollector col(30, 0, SortOrder::ByScoreDescending());
    errors::Status err = col.Collect(*context::Background(), *s, *reader);
    std::fprintf(out, "heap %s: %s %llu %016llx", text.c_str(),
                 err.ok() ? "ok" : err.message().c_str(),
                 static_cast<unsigned long long>(col.Total()),
                 bits(col.MaxScore()));
    for (const DocumentMatch* h : col.Results()) {
      std::fprintf(out, " %s=%016llx", h->ID.c_str(), bits(h->Score));
    }
    std::fputc('\n', out);
    (void)s->Close();
    (void)reader->Close();
  }
  std::fclose(out);
}

}  // namespace
}  // namespace trovix::search

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (const char* path = std::getenv("TROVIX_BENCH_DUMP")) {
    trovix::search::Dump(path);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
