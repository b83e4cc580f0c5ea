// Mapping one quote into a document, and analysing its fields as the index
// does (field, then "_all").
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "engine/analysis/analyzer/standard/standard.h"
#include "engine/analysis/datetime/optional/optional.h"
#include "engine/document/document.h"
#include "engine/mapping/index_mapping.h"

namespace {

// Built on first use and released from its unique_ptr, so it is never destroyed and the benchmarks
// share it. The components are registered first because Validate looks up "standard" and
// "dateTimeOptional" by name; validating also fills the cache, which keeps that work out of the
// timed loops.
const trovix::mapping::IndexMappingImpl& Mapping() {
  static const auto* m = [] {
    trovix::analysis::analyzer::standard::RegisterAnalysisComponents();
    trovix::analysis::datetime::optional::RegisterDateTimeParsers();
    auto mapping = trovix::mapping::NewIndexMapping();
    if (!mapping->Validate().ok()) std::abort();
    return mapping.release();
  }();
  return *m;
}

constexpr const char* kQuote =
    "Il faut toujours viser la lune, car même en cas d'échec, on atterrit "
    "dans les étoiles";

void BM_MapDocument(benchmark::State& state, const char* text) {
  const auto& m = Mapping();
  for (auto _ : state) {
    // A new document each round, since MapDocument adds to the one it is given; creating it is
    // part of the measured time.
    auto doc = trovix::document::NewDocument("dQw4w9WgXcQ");
    benchmark::DoNotOptimize(m.MapDocument(doc.get(), std::string_view(text)));
  }
}
BENCHMARK_CAPTURE(BM_MapDocument, text, kQuote);
BENCHMARK_CAPTURE(BM_MapDocument, date, "2019-03-04");

void BM_MapDocumentJson(benchmark::State& state) {
  const auto& m = Mapping();
  // Built once outside the loop, so the timing covers the kind check and type lookup but not the
  // making of the JSON value.
  const nlohmann::json value = kQuote;
  for (auto _ : state) {
    auto doc = trovix::document::NewDocument("dQw4w9WgXcQ");
    benchmark::DoNotOptimize(m.MapDocument(doc.get(), value));
  }
}
BENCHMARK(BM_MapDocumentJson);

void BM_MapAndAnalyze(benchmark::State& state, const char* text) {
  const auto& m = Mapping();
  for (auto _ : state) {
    auto doc = trovix::document::NewDocument("dQw4w9WgXcQ");
    (void)m.MapDocument(doc.get(), std::string_view(text));
    // Compose has to run for each field before "_all" is analysed, since "_all" takes its terms
    // from those calls.
    for (auto& f : doc->Fields) {
      auto a = f->Analyze();
      doc->CompositeFields[0]->Compose(f->Name(), a.length, a.frequencies);
    }
    auto all = doc->CompositeFields[0]->Analyze();
    benchmark::DoNotOptimize(all.length);
  }
}
BENCHMARK_CAPTURE(BM_MapAndAnalyze, text, kQuote);
BENCHMARK_CAPTURE(BM_MapAndAnalyze, date, "2019-03-04");

}  // namespace

BENCHMARK_MAIN();
