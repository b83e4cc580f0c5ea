// Feeds arbitrary delivery bodies to the webhook's update decoding and checks
// what it promises, aborting on the first broken promise: a body is accepted
// exactly when it is one JSON object, nesting fewer than kMaxNestingDepth
// levels, whose "update_id" is an integer that int64_t holds (and whose
// inline query, if any, has a text id); the update decoded carries that id
// and that query's id.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "telegram/webhook.h"
#include "telegram/wire.h"

namespace {

void Check(bool ok, const char* what, std::string_view body) {
  if (ok) return;
  std::fprintf(stderr, "webhook_fuzz: broken promise: %s\n%.*s\n", what,
               static_cast<int>(body.size()), body.data());
  std::abort();
}

// How deep `j` nests arrays and objects (a scalar is 0).
size_t Depth(const nlohmann::json& j) {
  size_t deepest = 0;
  if (j.is_structured()) {
    for (const auto& e : j) deepest = std::max(deepest, Depth(e));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto update = quotebot::telegram::DecodeWebhookUpdate(body);
  // An independent reading of the same bytes (the fuzzer's inputs are small,
  // so the recursive walks stay shallow).
  // The parser would stop at a NUL byte, which no JSON text holds.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  bool object = body.find('\0') == body.npos && !j.is_discarded() &&
                j.is_object() &&
                Depth(j) < quotebot::telegram::kMaxNestingDepth;
  bool id = object && j.contains("update_id") &&
            j["update_id"].is_number_integer() &&
            (j["update_id"].is_number_unsigned()
                 ? j["update_id"].get<uint64_t>() <= uint64_t{INT64_MAX}
                 : true);
  bool query_ok = true;
  if (id && j.contains("inline_query")) {
    const auto& q = j["inline_query"];
    query_ok = q.is_object() && q.contains("id") && q["id"].is_string();
  }
  Check(update.ok() == (id && query_ok), "accepted exactly the updates", body);
  if (!update.ok()) return 0;
  Check(update->UpdateID == j["update_id"].get<int64_t>(), "the update's id",
        body);
  if (j.contains("inline_query")) {
    Check(update->Inline.has_value(), "an inline query decoded", body);
    Check(update->Inline->ID == j["inline_query"]["id"].get<std::string>(),
          "its id", body);
  }
  return 0;
}
