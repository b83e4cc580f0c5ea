// Runs the standard analyzer over arbitrary bytes and checks the stream:
// offsets inside the input, increasing positions, non-empty terms, and term
// frequencies that add up to the token count. It also checks the stream
// against one built from the parts by hand: the word segments of the input,
// numbered from 1, lower-cased one by one, without those in the English stop
// list; so offsets, positions and terms are those of the input's words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/analysis/analyzer/standard/standard.h"
#include "engine/analysis/freq.h"
#include "engine/analysis/lang/en/stop_words_en.h"
#include "engine/analysis/token/lowercase/lower_case_filter.h"
#include "engine/analysis/token_map.h"
#include "engine/registry/cache.h"
#include "engine/unicode/word_segmenter.h"

namespace {

const trovix::analysis::Analyzer& Standard() {
  static const auto* analyzer = [] {
    trovix::analysis::analyzer::standard::RegisterAnalysisComponents();
    static trovix::registry::Cache cache;
    auto a = cache.AnalyzerNamed("standard");
    if (!a.ok()) std::abort();
    return new std::shared_ptr<const trovix::analysis::Analyzer>(*a);
  }();
  return **analyzer;
}

const trovix::analysis::TokenMap& StopWords() {
  static const auto* words = [] {
    auto* m = new trovix::analysis::TokenMap;
    if (!m->LoadBytes(trovix::analysis::lang::en::EnglishStopWords).ok()) {
      std::abort();
    }
    return m;
  }();
  return *words;
}

struct Expected {
  int64_t start, end, position;
  std::string term;
};

// The tokens the analyzer should give for `text`, built from its parts.
std::vector<Expected> Reference(const std::string& text) {
  std::vector<Expected> out;
  trovix::unicode::WordSegmenter segmenter(text);
  trovix::unicode::Segment s;
  int64_t position = 0;
  while (segmenter.NextWord(&s)) {
    ++position;
    std::string word(s.text);
    trovix::analysis::TokenStream storage;
    auto lower =
        trovix::analysis::token::lowercase::LowerCaseTerm(word, storage);
    std::string term(lower.data(), lower.size());
    if (StopWords().Contains(term)) continue;
    const int64_t start = s.text.data() - text.data();
    out.push_back({start, start + static_cast<int64_t>(s.text.size()), position,
                   std::move(term)});
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  trovix::analysis::TokenStream s = Standard().Analyze(text);
  int64_t last_position = 0;
  for (const trovix::analysis::Token* t : s) {
    if (t->Start < 0 || t->Start >= t->End ||
        t->End > static_cast<int64_t>(size)) {
      std::abort();
    }
    if (t->Position <= last_position) std::abort();
    last_position = t->Position;
    if (t->Term.empty()) std::abort();
  }
  auto freqs = trovix::analysis::TokenFrequency(s, {}, true);
  int64_t total = 0;
  for (const auto& [term, f] : freqs) {
    total += f.Frequency();
    if (static_cast<int64_t>(f.Locations.size()) != f.Frequency()) std::abort();
  }
  if (total != static_cast<int64_t>(s.size())) std::abort();

  // The analyzer rewrites `text` in place: model the original bytes.
  const std::vector<Expected> want =
      Reference(std::string(reinterpret_cast<const char*>(data), size));
  if (want.size() != s.size()) std::abort();
  size_t k = 0;
  for (const trovix::analysis::Token* t : s) {
    const Expected& e = want[k++];
    if (t->Start != e.start || t->End != e.end || t->Position != e.position ||
        t->text() != e.term) {
      std::abort();
    }
  }
  return 0;
}
