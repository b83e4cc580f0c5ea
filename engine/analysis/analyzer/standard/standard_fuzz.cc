// Runs the standard analyzer over arbitrary bytes and checks the stream:
// offsets inside the input, increasing positions, non-empty terms, and term
// frequencies that add up to the token count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/analysis/analyzer/standard/standard.h"
#include "engine/analysis/freq.h"
#include "engine/registry/cache.h"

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
  return 0;
}
