// Feeds arbitrary reply bodies to the reply decoding the client relies on and
// checks what it promises, aborting on the first broken promise:
//   - the error form is found exactly where an independent walk of the reply
//     finds it, and its error reads "telegram error <code>: <description>";
//   - a decoded batch holds exactly the elements with an integer update_id,
//     in order, each with the id and inline query the JSON holds, and the
//     next offset is one past the highest id;
//   - an answer to a decoded inline query names it;
//   - the token never appears in any error text, for a token planted at
//     places the input chooses, written as it is or with some of its
//     characters spelt as JSON escapes. Planted as written, the outcome's
//     texts must not depend on which token it was (so no part of one shows).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "telegram/wire.h"

namespace {

using namespace quotebot::telegram;
using Ordered = nlohmann::ordered_json;

void Check(bool ok, const char* what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "wire_fuzz: broken promise: %s\n%.*s\n", what,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Two tokens of the same shape and length that differ in every character of
// their secret part.
constexpr std::string_view kTokenA = "7425:AAFqLrTbXnVmWs3dKp9HjGc2ZyEu8Qo";
constexpr std::string_view kTokenB = "7425:BBGrMsUcYoWnXt4eLq0IkHd3AzFv9Rp";

// Whether `text` contains any 4-byte stretch of either token's secret, which
// a planted token can then not be told apart from.
bool MentionsASecret(std::string_view text) {
  for (std::string_view t : {kTokenA, kTokenB}) {
    std::string_view secret = t.substr(t.find(':') + 1);
    for (size_t i = 0; i + 4 <= secret.size(); ++i) {
      if (text.find(secret.substr(i, 4)) != text.npos) return true;
    }
  }
  return false;
}

// Where and how the input plants the token in its body.
struct Plan {
  std::string body;        // the reply without the token
  std::vector<size_t> at;  // insertion points into body, ascending
  uint64_t escaped = 0;    // bit i: character i of the token written as \u00XX
};

std::string Render(const Plan& p, std::string_view token) {
  std::string spelt;
  for (size_t i = 0; i < token.size(); ++i) {
    if (i < 64 && (p.escaped >> i & 1) != 0) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x",
                    static_cast<unsigned char>(token[i]));
      spelt += esc;
    } else {
      spelt += token[i];
    }
  }
  std::string out;
  size_t from = 0;
  for (size_t at : p.at) {
    out.append(p.body, from, at - from).append(spelt);
    from = at;
  }
  out.append(p.body, from);
  return out;
}

// The error form as the wire conventions define it, found by a plain
// recursive walk in document order.
const Ordered* FindErrorObject(const Ordered& j) {
  if (j.is_object()) {
    bool after_code = false;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (after_code && it.key() == "description" && it.value().is_string())
        return &j;
      after_code = it.key() == "error_code" && it.value().is_number();
    }
  }
  if (j.is_structured()) {
    for (const Ordered& child : j) {
      if (const Ordered* found = FindErrorObject(child)) return found;
    }
  }
  return nullptr;
}

void CheckReply(std::string_view body) {
  auto reply = ParseReply(body);
  if (!reply.ok() &&
      reply.status().message().starts_with("reply is nested deeper"))
    return;
  Ordered j = Ordered::parse(body.begin(), body.end(), nullptr,
                             /*allow_exceptions=*/false);
  if (!reply.ok()) {
    Check(j.is_discarded(), "a JSON reply failed to parse",
          reply.status().message());
    return;
  }
  if (j.is_discarded()) {
    // Only what a text can hold is repaired: bytes that are not UTF-8, a
    // lone surrogate escape, a raw control character. The result is JSON.
    const bool repairable =
        std::any_of(body.begin(), body.end(),
                    [](char c) {
                      return static_cast<unsigned char>(c) >= 0x80 ||
                             static_cast<unsigned char>(c) < 0x20;
                    }) ||
        body.find("\\ud") != body.npos || body.find("\\uD") != body.npos;
    Check(repairable, "a reply that is not JSON parsed", body);
    if (!reply->Result.empty()) {
      Check(!Ordered::parse(reply->Result, nullptr, false).is_discarded(),
            "a repaired reply's result is not JSON", reply->Result);
    }
    return;
  }
  const Ordered* form = FindErrorObject(j);
  Check((form != nullptr) == reply->Error.has_value(),
        "error form found in one walk only", body);
  if (form != nullptr) {
    const ApiError& e = *reply->Error;
    Check(e.Description == (*form)["description"].get<std::string>(),
          "error description", e.Description);
    const Ordered& code = (*form)["error_code"];
    if (code.is_number_unsigned() &&
        code.get<uint64_t>() > uint64_t{std::numeric_limits<int64_t>::max()}) {
      Check(e.Code == std::numeric_limits<int64_t>::max(),
            "error code beyond int64 saturates", body);
    } else if (code.is_number_integer()) {
      Check(Ordered(e.Code) == code, "error code", body);
    }
    auto status = ApiErrorStatus(e);
    Check(status.message() ==
              "telegram error " + std::to_string(e.Code) + ": " + e.Description,
          "error message", status.message());
    Check(status.domain() == &kTelegramErrors, "error domain");
    return;
  }
  if (!j.is_object() || !j.contains("result")) {
    Check(reply->Result.empty(), "a result from a reply without one",
          reply->Result);
    return;
  }
  Ordered result = Ordered::parse(reply->Result, nullptr, false);
  Check(result == j["result"], "result text differs from the reply's result",
        reply->Result);

  std::vector<std::string> skipped;
  auto updates = DecodeUpdates(reply->Result, &skipped);
  Check(updates.ok() == result.is_array(),
        "batch decoded iff the result is a list", reply->Result);
  if (!updates.ok()) return;
  size_t n = 0, expect_skipped = 0;
  std::optional<int64_t> highest;
  for (const Ordered& u : result) {
    auto id = u.is_object() ? u.find("update_id") : u.end();
    bool has_id =
        id != u.end() && id->is_number_integer() &&
        !(id->is_number_unsigned() &&
          id->get<uint64_t>() > uint64_t{std::numeric_limits<int64_t>::max()});
    if (!has_id) {
      ++expect_skipped;
      continue;
    }
    Check(n < updates->size(), "an update with an id left out", reply->Result);
    const Update& got = (*updates)[n++];
    Check(got.UpdateID == id->get<int64_t>(), "update id", reply->Result);
    if (!highest || got.UpdateID > *highest) highest = got.UpdateID;
    auto q = u.find("inline_query");
    if (q == u.end()) {
      Check(!got.Inline && got.Kind != "inline_query",
            "inline query from nowhere");
      continue;
    }
    Check(got.Kind == "inline_query", "kind of an inline query update",
          got.Kind);
    auto qid = q->is_object() ? q->find("id") : q->end();
    bool answerable = qid != q->end() && qid->is_string();
    Check(got.Inline.has_value() == answerable,
          "inline query decoded iff it has a text id", reply->Result);
    if (!answerable) {
      ++expect_skipped;
      continue;
    }
    Check(got.Inline->ID == qid->get<std::string>(), "inline query id",
          got.Inline->ID);
    auto text = q->find("query");
    std::string want =
        text != q->end() && text->is_string() ? text->get<std::string>() : "";
    Check(got.Inline->Query == want, "inline query text", got.Inline->Query);
    // The answer names the query it answers.
    InlineConfig c;
    c.InlineQueryID = got.Inline->ID;
    std::string answer = AnswerInlineQueryBody(c);
    Check(!answer.empty() && answer.back() == '\n',
          "answer body ends in a line break");
    Ordered a = Ordered::parse(answer, nullptr, false);
    Check(!a.is_discarded() && a["inline_query_id"] == got.Inline->ID,
          "answer names its query", answer);
  }
  Check(n == updates->size(), "more updates than ids", reply->Result);
  Check(skipped.size() == expect_skipped, "one skipped line per broken element",
        reply->Result);
  const int64_t previous = 41;
  int64_t last = LastUpdateID(*updates, previous);
  Check(last == highest.value_or(previous),
        "last update id is the batch's highest");
  int64_t next = NextOffset(last);
  Check(last == std::numeric_limits<int64_t>::max() ? next == last
                                                    : next == last + 1,
        "next offset is one past the last id");
  Ordered poll =
      Ordered::parse(GetUpdatesBody(next, 10, 0, {}), nullptr, false);
  Check(poll["offset"] == std::to_string(next),
        "getUpdates sends the next offset");
}

// Every text of the outcome of a call whose reply is `body`.
std::string OutcomeTexts(const CallOutcome& o) {
  std::string texts =
      o.Result.ok() ? "ok" : "error: " + o.Result.status().message();
  if (o.Error) texts += "\ndescription: " + o.Error->Description;
  return texts;
}

void CheckTokenNeverShown(const Plan& plan) {
  std::string texts[2];
  int i = 0;
  for (std::string_view token : {kTokenA, kTokenB}) {
    std::string body = Render(plan, token);
    CallOutcome outcome = DecodeCallReply("getUpdates", body, token);
    texts[i] = OutcomeTexts(outcome);
    Check(texts[i].find(token) == std::string::npos,
          "the token shows in an error text", texts[i]);
    ++i;
  }
  if (plan.escaped == 0 && !plan.at.empty() && !MentionsASecret(plan.body)) {
    Check(texts[0] == texts[1], "the error texts depend on the token",
          texts[0] + "\n---\n" + texts[1]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view whole(reinterpret_cast<const char*>(data), size);
  CheckReply(whole);

  // The same bytes as a plan: a header choosing where and how to plant the
  // token, then the body.
  FuzzedDataProvider in(data, size);
  Plan plan;
  size_t plants = in.ConsumeIntegralInRange<size_t>(0, 3);
  std::vector<uint16_t> at;
  for (size_t k = 0; k < plants; ++k)
    at.push_back(in.ConsumeIntegral<uint16_t>());
  plan.escaped = in.ConsumeBool() ? in.ConsumeIntegral<uint64_t>() : 0;
  plan.body = in.ConsumeRemainingBytesAsString();
  for (uint16_t a : at)
    plan.at.push_back(plan.body.empty() ? 0 : a % (plan.body.size() + 1));
  std::sort(plan.at.begin(), plan.at.end());
  CheckTokenNeverShown(plan);
  return 0;
}
