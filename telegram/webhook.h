// The Bot API's webhook conventions: the setWebhook request that registers
// where Telegram posts updates, the decoding of one posted update, and the
// method call a webhook reply may carry instead of a separate request.
//
// Pure functions, safe from any thread; none throws.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/errors/result.h"
#include "telegram/types.h"

namespace quotebot::telegram {

// Header in which Telegram repeats the registration's secret token on every
// delivery.
inline constexpr char kSecretTokenHeader[] = "X-Telegram-Bot-Api-Secret-Token";

// setWebhook's parameters.
struct WebhookRegistration {
  std::string URL;          // "url": the public HTTPS address Telegram posts to
  std::string SecretToken;  // "secret_token"
  std::vector<std::string> AllowedUpdates;  // "allowed_updates"
  int MaxConnections = 40;                  // "max_connections", 1 to 100
};

// {"url":..,"secret_token":..,"allowed_updates":[..],"max_connections":n}
// and one line break; the list as a JSON list and the bound as a number.
std::string SetWebhookBody(const WebhookRegistration& registration);

// One update as Telegram posts it: a JSON object with an integer
// "update_id", decoded as DecodeUpdates decodes a batch's element. Fails with
// the reason when `body` is not such an object (including an inline query
// without a text id, which no answer could name), or when it nests
// kMaxNestingDepth levels or more.
trovix::errors::Result<Update> DecodeWebhookUpdate(std::string_view body);

// The answer as a webhook reply body: answerInlineQuery's request body with
// "method":"answerInlineQuery" as its first member, the rest byte for byte
// AnswerInlineQueryBody(config).
std::string AnswerInReplyBody(const InlineConfig& config);

}  // namespace quotebot::telegram
