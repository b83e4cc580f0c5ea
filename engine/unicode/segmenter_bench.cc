// Word segmentation throughput on short quotes and on long text.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/unicode/properties.h"
#include "engine/unicode/word_segmenter.h"

namespace trovix::unicode {
namespace {

const char kFrench[] =
    "Je pense que c'est l'été qu'on préfère, même s'il fait chaud à l'ombre "
    "des grands arbres.";
// ASCII throughout, unlike the French text with its two-byte accented letters; both have
// apostrophes inside words.
const char kEnglish[] =
    "I don't think it's the kind of thing you'd want to say out loud, but "
    "we're all thinking it.";
// Three-byte characters with no spaces, switching between Han, Hiragana and Katakana.
const char kJapanese[] =
    "東京の天気は晴れです。カタカナとひらがなも混ざる文章。";

// Appends whole copies, each followed by a space, until the text holds at least 1 MiB. The 91-byte
// English text takes 11398 copies of 92 bytes, 1048616 in all.
std::string Long(const char* unit) {
  std::string s;
  while (s.size() < (1 << 20)) (s += unit) += ' ';
  return s;
}

// This function's name hides the Segment type, which is why the body spells the type with its full
// namespace.
void Segment(benchmark::State& state, const std::string& text) {
  // Builds the tables before timing starts; otherwise the first iteration would pay for the ICU
  // lookups.
  InitCharTables();
  size_t words = 0;
  for (auto _ : state) {
    // A segmenter runs through its text once, so each iteration needs a new one.
    WordSegmenter seg(text);
    ::trovix::unicode::Segment s;
    while (seg.Next(&s)) words += s.segment_class != SegmentClass::kNone;
    benchmark::DoNotOptimize(words);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["bytes"] = double(text.size());
}

// Only the words, as the tokenizer asks for them.
void Words(benchmark::State& state, const std::string& text) {
  InitCharTables();
  size_t words = 0;
  for (auto _ : state) {
    // No class check is needed in this loop, since NextWord yields just the word segments.
    WordSegmenter seg(text);
    ::trovix::unicode::Segment s;
    while (seg.NextWord(&s)) ++words;
    benchmark::DoNotOptimize(words);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["bytes"] = double(text.size());
}

// The array becomes a std::string before the call, outside the timed loop.
void BM_SegmentFrenchQuote(benchmark::State& state) { Segment(state, kFrench); }
void BM_SegmentEnglishQuote(benchmark::State& state) {
  Segment(state, kEnglish);
}
void BM_SegmentLongFrench(benchmark::State& state) {
  Segment(state, Long(kFrench));
}
void BM_SegmentLongEnglish(benchmark::State& state) {
  Segment(state, Long(kEnglish));
}
void BM_SegmentLongJapanese(benchmark::State& state) {
  Segment(state, Long(kJapanese));
}

void BM_WordsFrenchQuote(benchmark::State& state) { Words(state, kFrench); }
void BM_WordsEnglishQuote(benchmark::State& state) { Words(state, kEnglish); }
void BM_WordsLongFrench(benchmark::State& state) {
  Words(state, Long(kFrench));
}

BENCHMARK(BM_SegmentFrenchQuote);
BENCHMARK(BM_SegmentEnglishQuote);
BENCHMARK(BM_SegmentLongFrench);
BENCHMARK(BM_SegmentLongEnglish);
BENCHMARK(BM_SegmentLongJapanese);
BENCHMARK(BM_WordsFrenchQuote);
BENCHMARK(BM_WordsEnglishQuote);
BENCHMARK(BM_WordsLongFrench);

}  // namespace
}  // namespace trovix::unicode

BENCHMARK_MAIN();
