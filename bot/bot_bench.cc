// Costs of the bot's own layer, apart from the search: decoding the
// catalogue at start-up, and building and encoding one answer per query.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bot/catalogue.h"
#include "bot/inline_handler.h"
#include "telegram/wire.h"

namespace quotebot {
namespace {

// A catalogue of `n` records shaped like the generated benchmark ones
// (about 160 characters of accented French-like text, 11-character keys).
std::string MakeCatalogue(int n) {
  // Puts the separator before each record but the first, so the array stays valid JSON for any
  // count, including n = 0, which gives an empty array.
  std::string json = "[\n";
  for (int i = 0; i < n; ++i) {
    if (i > 0) json += ",\n";
    json +=
        "{\"quote\": \"Interposasse dotée tallerez libèrera traînailler "
        "raffermie ";
    // The index makes each quote's text different from the others.
    json += std::to_string(i);
    json +=
        " refleuri faîteaux endenter technicisés, malfaiteur vendangeai jactai "
        "réifia "
        "smasha bégayeriez tendent bouchardâtes!\", \"youtube_key\": \"";
    // Ten digits plus "x" give the 11 characters: i = 42 yields "1000000042x".
    std::string key = std::to_string(1000000000 + i);
    json += key.substr(0, 10) + "x";
    json += "\"}";
  }
  json += "\n]\n";
  return json;
}

void BM_DecodeCatalogue(benchmark::State& state) {
  // Built once, outside the timed loop, so only the decoding is measured.
  std::string json = MakeCatalogue(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto quotes = DecodeCatalogue(json);
    if (!quotes.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(quotes);
  }
  // Bytes and records are both totals over all iterations, from which the library derives the
  // rates. Per-record rates make the 1000 and 100000 runs comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(json.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeCatalogue)
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

// Times building the answer and encoding its body together. The quotes hold accents, angle
// brackets and an ampersand, so any escaping those two steps do is part of the cost.
void BM_BuildAndEncodeAnswer(benchmark::State& state) {
  std::vector<Quote> quotes;
  for (int i = 0; i < 10; ++i) {
    // The key is ten fixed characters plus one digit, so it stays at 11 characters only while the
    // loop stops at ten quotes.
    quotes.push_back(
        {"Le chat dort sur le <canapé> & rêve d'un monde où les souris "
         "font la vaisselle, numéro " +
             std::to_string(i),
         "dQw4w9WgXc" + std::to_string(i)});
  }
  for (auto _ : state) {
    // Built anew in each iteration from the same quotes, so no iteration reuses an earlier answer.
    telegram::InlineConfig config = BuildInlineAnswer(quotes);
    config.InlineQueryID = "1234567890123456789";
    std::string body = telegram::AnswerInlineQueryBody(config);
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildAndEncodeAnswer)->Unit(benchmark::kMicrosecond);

// Times both decoding stages on one reply: first the outer envelope, then the array of updates
// inside its result.
void BM_DecodeUpdates(benchmark::State& state) {
  // The batch has 100 updates with ids 1000 to 1099, each with its own query id but the same
  // sender and text.
  std::string result = "[";
  for (int i = 0; i < 100; ++i) {
    if (i > 0) result += ",";
    result += "{\"update_id\":" + std::to_string(1000 + i) +
              ",\"inline_query\":{\"id\":\"q" + std::to_string(i) +
              "\",\"from\":{\"id\":42,\"is_bot\":false,\"first_name\":\"Ana\"},"
              "\"query\":\"chat noir\",\"offset\":\"\"}}";
  }
  result += "]";
  std::string body = "{\"ok\":true,\"result\":" + result + "}";
  for (auto _ : state) {
    auto reply = telegram::ParseReply(body);
    auto updates = telegram::DecodeUpdates(reply->Result);
    benchmark::DoNotOptimize(updates);
  }
  // The 100 must match the number of updates built above, or the rate per update is wrong.
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_DecodeUpdates)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quotebot

BENCHMARK_MAIN();
