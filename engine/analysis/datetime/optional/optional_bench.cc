// Cost of date detection: the mapping tries the parser on every quote, so
// the common case is rejecting ordinary text.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/analysis/datetime/optional/optional.h"

namespace {

void BM_Parse(benchmark::State& state, const char* text) {
  auto parser = trovix::analysis::datetime::optional::New();
  for (auto _ : state) {
    auto t = parser->ParseDateTime(text);
    benchmark::DoNotOptimize(t);
  }
}

BENCHMARK_CAPTURE(BM_Parse, text_quote, "Je pense, donc je suis");
BENCHMARK_CAPTURE(BM_Parse, digit_led_text, "2019-03-04 en été");
BENCHMARK_CAPTURE(BM_Parse, date_layout5, "2019-03-04");
BENCHMARK_CAPTURE(BM_Parse, datetime_layout1, "2020-01-02T10:20:30.5+02:00");

}  // namespace

BENCHMARK_MAIN();
