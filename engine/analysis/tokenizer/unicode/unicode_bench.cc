// Tokenizer throughput on short quotes (about 100 bytes, French with accents
// and apostrophes, and English) and on long text, alone and followed by the
// lower-case filter. Each iteration tokenizes every text of the set once;
// "allocs_per_text" is heap allocations per Tokenize call (and filter),
// counted by bench/support/alloc_counter.h.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/alloc_counter.h"
#include "engine/analysis/token/lowercase/lower_case_filter.h"
#include "engine/analysis/tokenizer/unicode/unicode_tokenizer.h"
#include "engine/unicode/properties.h"

namespace trovix::analysis::tokenizer::unicode {
namespace {

// Every allocation is counted; each benchmark takes the difference on its
// own thread.
[[maybe_unused]] const bool kCounting = ::trovix::bench::CountAllocations(true);

// Two paragraphs cut into quotes of about 100 bytes at word boundaries.
const char kFrenchText[] =
    "Je pense que c'est l'été qu'on préfère, même s'il fait chaud à l'ombre "
    "des grands arbres. L'homme a dit : « C'est la vie, on n'y peut rien ! » "
    "Après tout, qu'est-ce qu'on attend ? Aujourd'hui, je n'ai plus envie de "
    "me lever tôt pour aller travailler. Elle s'est arrêtée devant la fenêtre "
    "et a regardé passer les voitures, une à une, jusqu'à ce que la nuit "
    "tombe. Franchement, t'as vu ça ? C'était incroyable, j'en reviens pas. "
    "Le garçon de café s'approche, pose l'addition et repart sans un mot. "
    "Il faut qu'on parle de ce qui s'est passé hier soir chez ta sœur. "
    "Ça fait déjà trois ans qu'il n'est pas revenu au village, où tout le "
    "monde l'attend encore. On s'en fout, de ton avis ! Moi, je préfère "
    "rester là, à côté du feu, avec un bon livre et une tasse de thé.";
const char kEnglishText[] =
    "I don't think it's the kind of thing you'd want to say out loud, but "
    "we're all thinking it. You can't handle the truth! She said she'd be "
    "back by nine, and it's already half past ten. They're not going to let "
    "us in without a ticket, are they? Well, I'll be damned, it actually "
    "worked. Nobody's perfect, but some of us try harder than others. Here's "
    "looking at you, kid. We'll always have the memories of that summer by "
    "the lake. He couldn't believe what he'd just heard from his own "
    "brother. Why so serious? Let's put a smile on that face. If you build "
    "it, they will come, or at least that's what the voice in the field "
    "said. Life's like a box of chocolates: you never know what you're gonna "
    "get.";

std::vector<std::string> Quotes(const char* text) {
  std::vector<std::string> quotes;
  std::string current;
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t space = rest.find(' ');
    const std::string_view word = rest.substr(0, space);
    if (!current.empty() && current.size() + 1 + word.size() > 100) {
      quotes.push_back(current);
      current.clear();
    }
    if (!current.empty()) current += ' ';
    current += word;
    rest = space == std::string_view::npos ? "" : rest.substr(space + 1);
  }
  if (!current.empty()) quotes.push_back(current);
  return quotes;
}

std::vector<std::string> Long(const char* text) {
  std::string s;
  while (s.size() < (1 << 20)) (s += text) += ' ';
  return {s};
}

// Tokenizes every text once per iteration, each from its own buffer.
void Run(benchmark::State& state, const std::vector<std::string>& texts,
         bool lower) {
  ::trovix::unicode::InitCharTables();
  const UnicodeTokenizer tokenizer;
  const token::lowercase::LowerCaseFilter filter;
  std::vector<std::string> buffers = texts;
  int64_t bytes = 0;
  for (const std::string& t : texts) bytes += int64_t(t.size());
  size_t tokens = 0;
  const int64_t allocs_before = ::trovix::bench::ThreadAllocations();
  for (auto _ : state) {
    for (size_t k = 0; k < texts.size(); ++k) {
      // The lower-case filter rewrites the buffer; restore it each time (a
      // memcpy, counted in the time but small next to the work).
      if (lower) buffers[k].assign(texts[k]);
      TokenStream stream = tokenizer.Tokenize(buffers[k]);
      if (lower) stream = filter.Filter(std::move(stream));
      tokens += stream.size();
      benchmark::DoNotOptimize(stream.tokens().data());
    }
  }
  const double calls = double(state.iterations()) * double(texts.size());
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
  state.counters["bytes_per_text"] = double(bytes) / double(texts.size());
  state.counters["tokens_per_text"] = double(tokens) / calls;
  state.counters["allocs_per_text"] =
      double(::trovix::bench::ThreadAllocations() - allocs_before) / calls;
}

void BM_TokenizeFrenchQuote(benchmark::State& s) {
  Run(s, Quotes(kFrenchText), false);
}
void BM_TokenizeEnglishQuote(benchmark::State& s) {
  Run(s, Quotes(kEnglishText), false);
}
void BM_TokenizeLongFrench(benchmark::State& s) {
  Run(s, Long(kFrenchText), false);
}
void BM_TokenizeLongEnglish(benchmark::State& s) {
  Run(s, Long(kEnglishText), false);
}
void BM_TokenizeLowerFrenchQuote(benchmark::State& s) {
  Run(s, Quotes(kFrenchText), true);
}
void BM_TokenizeLowerEnglishQuote(benchmark::State& s) {
  Run(s, Quotes(kEnglishText), true);
}
void BM_TokenizeLowerLongFrench(benchmark::State& s) {
  Run(s, Long(kFrenchText), true);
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
