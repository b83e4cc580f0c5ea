// Tokenizer throughput on short quotes (about 100 bytes, French with accents
// and apostrophes, and English) and on long text, alone and followed by the
// lower-case filter. The "allocs" counter is heap allocations per call,
// counted by the replaced operator new below.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "engine/analysis/token/lowercase/lower_case_filter.h"
#include "engine/analysis/tokenizer/unicode/unicode_tokenizer.h"
#include "engine/unicode/properties.h"

// The replacements below pair malloc with free on purpose; GCC cannot see
// that every allocation of the program goes through them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
std::atomic<int64_t> g_allocations{0};
}  // namespace

void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace trovix::analysis::tokenizer::unicode {
namespace {

const char kFrench[] =
    "Je pense que c'est l'été qu'on préfère, même s'il fait chaud à l'ombre "
    "des grands arbres.";
const char kEnglish[] =
    "I don't think it's the kind of thing you'd want to say out loud, but "
    "we're all thinking it.";

std::string Long(const char* unit) {
  std::string s;
  while (s.size() < (1 << 20)) (s += unit) += ' ';
  return s;
}

void Run(benchmark::State& state, const std::string& text, bool lower) {
  ::trovix::unicode::InitCharTables();
  const UnicodeTokenizer tokenizer;
  const token::lowercase::LowerCaseFilter filter;
  std::string buffer = text;
  size_t tokens = 0;
  const int64_t allocs_before = g_allocations.load();
  for (auto _ : state) {
    // The lower-case filter rewrites the buffer; restore it each time (a
    // memcpy, counted in the time but small next to the work).
    if (lower) buffer.assign(text);
    TokenStream stream = tokenizer.Tokenize(buffer);
    if (lower) stream = filter.Filter(std::move(stream));
    tokens += stream.size();
    benchmark::DoNotOptimize(stream.tokens().data());
  }
  const double calls = double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["bytes"] = double(text.size());
  state.counters["tokens"] = double(tokens) / calls;
  state.counters["allocs"] =
      double(g_allocations.load() - allocs_before) / calls;
}

void BM_TokenizeFrenchQuote(benchmark::State& s) { Run(s, kFrench, false); }
void BM_TokenizeEnglishQuote(benchmark::State& s) { Run(s, kEnglish, false); }
void BM_TokenizeLongFrench(benchmark::State& s) {
  Run(s, Long(kFrench), false);
}
void BM_TokenizeLongEnglish(benchmark::State& s) {
  Run(s, Long(kEnglish), false);
}
void BM_TokenizeLowerFrenchQuote(benchmark::State& s) { Run(s, kFrench, true); }
void BM_TokenizeLowerEnglishQuote(benchmark::State& s) {
  Run(s, kEnglish, true);
}
void BM_TokenizeLowerLongFrench(benchmark::State& s) {
  Run(s, Long(kFrench), true);
}

BENCHMARK(BM_TokenizeFrenchQuote);
BENCHMARK(BM_TokenizeEnglishQuote);
BENCHMARK(BM_TokenizeLongFrench);
BENCHMARK(BM_TokenizeLongEnglish);
BENCHMARK(BM_TokenizeLowerFrenchQuote);
BENCHMARK(BM_TokenizeLowerEnglishQuote);
BENCHMARK(BM_TokenizeLowerLongFrench);

}  // namespace
}  // namespace trovix::analysis::tokenizer::unicode

BENCHMARK_MAIN();
