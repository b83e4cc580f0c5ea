// Decoding speed of the catalogue: DecodeCatalogue (the one-pass decoder)
// beside its fallback, the event decoder, and the tree decoder. The document is
// the file named by TROVIX_CATALOGUE when set (for instance a
// generated catalogue of 10^5 quotes), else a built-in one of 10^5 records.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bot/catalogue.h"
#include "bot/catalogue_internal.h"
#include "bot/testing/catalogue_tree.h"

namespace quotebot {
namespace {

std::string BuiltInCatalogue() {
  std::string json = "[\n";
  for (int i = 0; i < 100000; ++i) {
    if (i > 0) json += ",\n";
    json +=
        "{\"quote\": \"Interposasse dot\xC3\xA9"
        "e tallerez lib\xC3\xA8rera ";
    json += std::to_string(i);
    json +=
        " tra\xC3\xAEnailler \\\"raffermie\\\" malfaiteur vendangeai jactai "
        "r\xC3\xA9ifia!\", "
        "\"youtube_key\": \"k";
    json += std::to_string(1000000000 + i);
    json += "\"}";
  }
  json += "\n]\n";
  return json;
}

const std::string& Catalogue() {
  static const std::string* json = [] {
    if (const char* path = std::getenv("TROVIX_CATALOGUE")) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      return new std::string(bytes.str());
    }
    return new std::string(BuiltInCatalogue());
  }();
  return *json;
}

template <typename Decode>
void Run(benchmark::State& state, Decode decode) {
  const std::string& json = Catalogue();
  size_t records = 0;
  for (auto _ : state) {
    auto quotes = decode(json);
    if (!quotes.ok()) {
      state.SkipWithError("decode failed");
      break;
    }
    records = quotes->size();
    benchmark::DoNotOptimize(quotes);
    // Start-up keeps the records; freeing them is not part of decoding.
    state.PauseTiming();
    { auto drop = std::move(*quotes); }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(json.size()));
  state.counters["records"] = static_cast<double>(records);
}

void BM_DecodeCatalogueOnePass(benchmark::State& state) {
  Run(state, [](const std::string& json) { return DecodeCatalogue(json); });
}
BENCHMARK(BM_DecodeCatalogueOnePass)->Unit(benchmark::kMillisecond);

void BM_DecodeCatalogueFromEvents(benchmark::State& state) {
  Run(state, [](const std::string& json) {
    return catalogue_internal::DecodeCatalogueFromEvents(json);
  });
}
BENCHMARK(BM_DecodeCatalogueFromEvents)->Unit(benchmark::kMillisecond);

void BM_DecodeCatalogueWithTree(benchmark::State& state) {
  Run(state, [](const std::string& json) {
    return catalogue_internal::DecodeCatalogueWithTree(json);
  });
}
BENCHMARK(BM_DecodeCatalogueWithTree)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quotebot

BENCHMARK_MAIN();
