// Throughput of the "standard" analyzer on quote-sized texts and on a long
// text, and of TokenFrequency over its output. Each benchmark also reports
// the heap allocations made per iteration (counted by
// bench/support/alloc_counter.h), to show that the cost does not grow with
// the token count.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/alloc_counter.h"
#include "bench/support/catalogue.h"
#include "engine/analysis/analyzer/standard/standard.h"
#include "engine/analysis/freq.h"
#include "engine/analysis/token_map.h"
#include "engine/registry/cache.h"

namespace {

// Every allocation of the program is counted; each benchmark takes the
// difference over its iterations.
[[maybe_unused]] const bool kCounting = trovix::bench::CountAllocations(true);

using trovix::analysis::Analyzer;
using trovix::analysis::TokenStream;

// About 100 bytes each, like the catalogue's quotes.
const char* const kFrenchQuote =
    "L'homme a dit : « C'est l'été ! » Qu'est-ce qu'on attend pour être "
    "heureux, aujourd'hui ?";
const char* const kEnglishQuote =
    "I don't think it's the right moment, but we'll see what happens when "
    "the summer comes around.";

std::shared_ptr<const Analyzer> Standard() {
  static std::shared_ptr<const Analyzer> analyzer = [] {
    trovix::analysis::analyzer::standard::RegisterAnalysisComponents();
    static trovix::registry::Cache cache;
    auto a = cache.AnalyzerNamed("standard");
    if (!a.ok()) {
      std::fprintf(stderr, "%s\n", a.status().message().c_str());
      std::abort();
    }
    return *a;
  }();
  return analyzer;
}

std::string LongText() {
  std::string text;
  while (text.size() < (256 << 10)) {
    text += kFrenchQuote;
    text += ' ';
    text += kEnglishQuote;
    text += '\n';
  }
  return text;
}

// Analyses a fresh copy of `text` per iteration (analysis rewrites its
// buffer); the copy goes into a buffer reused across iterations.
void RunAnalyze(benchmark::State& state, const std::string& text) {
  auto analyzer = Standard();
  std::string buffer = text;
  size_t tokens = 0;
  long allocations = 0;
  for (auto _ : state) {
    std::memcpy(buffer.data(), text.data(), text.size());
    long before = trovix::bench::Allocations();
    TokenStream s = analyzer->Analyze(buffer);
    allocations += trovix::bench::Allocations() - before;
    tokens = s.size();
    benchmark::DoNotOptimize(s.tokens().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["allocs/iter"] = static_cast<double>(allocations) /
                                  static_cast<double>(state.iterations());
}

void BM_StandardFrenchQuote(benchmark::State& state) {
  RunAnalyze(state, kFrenchQuote);
}
void BM_StandardEnglishQuote(benchmark::State& state) {
  RunAnalyze(state, kEnglishQuote);
}
void BM_StandardLongText(benchmark::State& state) {
  static const std::string text = LongText();
  RunAnalyze(state, text);
}

// TokenFrequency over the analysed French quote, with and without term
// vectors (argument 1 or 0).
void BM_TokenFrequencyQuote(benchmark::State& state) {
  auto analyzer = Standard();
  TokenStream s = analyzer->AnalyzeCopy(kFrenchQuote);
  const std::vector<uint64_t> array_positions;
  const bool vectors = state.range(0) != 0;
  long allocations = 0;
  for (auto _ : state) {
    long before = trovix::bench::Allocations();
    auto f = trovix::analysis::TokenFrequency(s, array_positions, vectors);
    allocations += trovix::bench::Allocations() - before;
    benchmark::DoNotOptimize(f.size());
  }
  state.counters["tokens"] = static_cast<double>(s.size());
  state.counters["allocs/iter"] = static_cast<double>(allocations) /
                                  static_cast<double>(state.iterations());
}

// Stop-list lookups of the terms of both quotes (as the stop filter sees
// them, lower-cased), through TokenMap::Contains and, side by side, through
// a plain find in the map's word set.
std::vector<std::string> QuoteTerms() {
  std::vector<std::string> terms;
  for (const char* quote : {kFrenchQuote, kEnglishQuote}) {
    std::string text = quote;
    for (char& c : text) c = static_cast<char>(std::tolower(c));
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find_first_of(" ,:!?", start);
      if (end == std::string::npos) end = text.size();
      if (end > start) terms.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  }
  return terms;
}

std::shared_ptr<const trovix::analysis::TokenMap> StopList() {
  static trovix::registry::Cache cache;
  Standard();  // registers the components
  return *cache.TokenMapNamed("stop_en");
}

void BM_StopListContains(benchmark::State& state) {
  const auto terms = QuoteTerms();
  const auto words = StopList();
  for (auto _ : state) {
    int hits = 0;
    for (const std::string& t : terms) hits += words->Contains(t);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(terms.size()));
}

void BM_StopListSetFind(benchmark::State& state) {
  const auto terms = QuoteTerms();
  const auto words = StopList();
  for (auto _ : state) {
    int hits = 0;
    for (const std::string& t : terms) {
      hits += words->words().find(std::string_view(t)) != words->words().end();
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(terms.size()));
}

// The quote texts of the catalogue named by TROVIX_CATALOGUE
// (bench/support/catalogue.h).
const std::vector<std::string>& CatalogueQuotes() {
  static const std::vector<std::string> quotes = [] {
    std::vector<std::string> out;
    for (const auto& r : trovix::bench::Catalogue()) out.push_back(r.text);
    return out;
  }();
  return quotes;
}

// What indexing does with the text of one quote, one quote per iteration,
// cycling through the catalogue. The argument says how far it goes:
//   0  the standard analyzer over a private copy (the field is stored)
//   1  and TokenFrequency with term vectors (the text field's statistics)
//   2  and MergeAll of those into a fresh map (the composite field _all)
// Counters: the bytes and kept tokens of the quotes, heap allocations per
// quote.
void BM_CatalogueQuote(benchmark::State& state) {
  const std::vector<std::string>& quotes = CatalogueQuotes();
  if (quotes.empty()) {
    state.SkipWithError(trovix::bench::kNoCatalogue);
    return;
  }
  auto analyzer = Standard();
  const int stage = static_cast<int>(state.range(0));
  const std::vector<uint64_t> array_positions;
  size_t next = 0;
  int64_t bytes = 0;
  int64_t tokens = 0;
  long allocations = 0;
  for (auto _ : state) {
    const std::string& quote = quotes[next];
    next = next + 1 == quotes.size() ? 0 : next + 1;
    long before = trovix::bench::Allocations();
    TokenStream s = analyzer->AnalyzeCopy(quote);
    if (stage >= 1) {
      auto f = trovix::analysis::TokenFrequency(s, array_positions, true);
      if (stage >= 2) {
        trovix::analysis::TokenFrequencies all;
        all.MergeAll("", f);
        benchmark::DoNotOptimize(all.size());
      }
      benchmark::DoNotOptimize(f.size());
    }
    allocations += trovix::bench::Allocations() - before;
    bytes += static_cast<int64_t>(quote.size());
    tokens += static_cast<int64_t>(s.size());
    benchmark::DoNotOptimize(s.tokens().data());
  }
  const double n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(bytes);
  state.counters["tokens/quote"] = static_cast<double>(tokens) / n;
  state.counters["allocs/quote"] = static_cast<double>(allocations) / n;
}

BENCHMARK(BM_StandardFrenchQuote);
BENCHMARK(BM_StandardEnglishQuote);
BENCHMARK(BM_StandardLongText);
BENCHMARK(BM_TokenFrequencyQuote)->Arg(0)->Arg(1);
BENCHMARK(BM_StopListContains);
BENCHMARK(BM_StopListSetFind);
BENCHMARK(BM_CatalogueQuote)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
