#include "telegram/webhook.h"

#include <nlohmann/json.hpp>

#include "telegram/wire.h"

namespace quotebot::telegram {

using trovix::errors::Result;

// Checks, without building it, that a text is exactly one JSON object that
// nests fewer than kMaxNestingDepth levels: read as a batch of one, it then
// gains a level and stays within the decoder's bound.
class OneObject final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override {
    return Value();
  }
  bool string(string_t&) override { return Value(); }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override { return Open(true); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A scalar is fine inside the object, never as the whole text.
  bool Value() { return depth_ > 0; }
  bool Open(bool object) {
    if (depth_ == 0 && !object) return false;
    return ++depth_ < kMaxNestingDepth;
  }
  bool Close() {
    --depth_;
    return true;
  }
  size_t depth_ = 0;
};

std::string SetWebhookBody(const WebhookRegistration& registration) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["url"] = registration.URL;
  j["secret_token"] = registration.SecretToken;
  j["allowed_updates"] = registration.AllowedUpdates;
  j["max_connections"] = registration.MaxConnections;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "\n";
}

Result<Update> DecodeWebhookUpdate(std::string_view body) {
  // One decoder for both roads: the posted update, once known to be one
  // object, read as a batch of one. Its bytes are bounded by the server, so
  // the copy is small.
  // The parser takes a NUL byte for the end of the text; JSON has none.
  OneObject check;
  if (body.find('\0') != body.npos ||
      !nlohmann::json::sax_parse(body, &check)) {
    return trovix::errors::New("the body is not one JSON object");
  }
  std::string batch;
  batch.reserve(body.size() + 2);
  batch.append("[").append(body).append("]");
  std::vector<std::string> skipped;
  auto updates = DecodeUpdates(batch, &skipped);
  if (!updates.ok()) return trovix::errors::New("the body is not JSON");
  if (updates->empty())
    return trovix::errors::New("the body has no integer update_id");
  if (!skipped.empty())
    return trovix::errors::New("its inline_query has no text id");
  return std::move(updates->front());
}

std::string AnswerInReplyBody(const InlineConfig& config) {
  std::string call = AnswerInlineQueryBody(config);
  // AnswerInlineQueryBody always writes an object with members: "{" + rest.
  call.insert(1, R"("method":"answerInlineQuery",)");
  return call;
}

}  // namespace quotebot::telegram
