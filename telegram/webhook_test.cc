#include "telegram/webhook.h"

#include <string>

#include <gtest/gtest.h>

#include "telegram/wire.h"

namespace quotebot::telegram {
namespace {

TEST(WebhookWireTest, SetWebhookBodyBytes) {
  WebhookRegistration r;
  r.URL = "https://bot.example.org/hook?a=\"1\"";
  r.SecretToken = "s3cr3t_-X";
  r.AllowedUpdates = {"inline_query"};
  r.MaxConnections = 40;
  EXPECT_EQ(SetWebhookBody(r),
            "{\"url\":\"https://bot.example.org/"
            "hook?a=\\\"1\\\"\",\"secret_token\":\"s3cr3t_-X\","
            "\"allowed_updates\":[\"inline_query\"],\"max_connections\":40}\n");
}

TEST(WebhookWireTest, DecodeWebhookUpdate) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    int64_t id;
    bool inline_query;
  };
  const Case cases[] = {
      {"inline query",
       R"({"update_id":7,"inline_query":{"id":"q1","from":{"id":1,"is_bot":false,"first_name":"A"},"query":"chat","offset":""}})",
       true, 7, true},
      {"another kind", R"( {"update_id":8,"message":{"text":"hi"}})", true, 8,
       false},
      {"not JSON", "{\"update_id\":", false, 0, false},
      {"a list", R"([{"update_id":1}])", false, 0, false},
      {"two objects", R"({"update_id":1},{"update_id":2})", false, 0, false},
      {"empty", "", false, 0, false},
      {"a number", "5", false, 0, false},
      {"a NUL byte after the object", std::string(R"({"update_id":6})") + '\0',
       false, 0, false},
      {"a NUL byte before garbage",
       std::string(R"({"update_id":6})") + '\0' + "x", false, 0, false},
      {"nested too deep",
       R"({"update_id":4,"x":)" + std::string(600, '[') +
           std::string(600, ']') + "}",
       false, 0, false},
      {"nested one level below the bound",
       R"({"update_id":5,"x":)" + std::string(kMaxNestingDepth - 2, '[') +
           std::string(kMaxNestingDepth - 2, ']') + "}",
       true, 5, false},
      {"nested as deep as the bound",
       R"({"update_id":5,"x":)" + std::string(kMaxNestingDepth - 1, '[') +
           std::string(kMaxNestingDepth - 1, ']') + "}",
       false, 0, false},
      {"no update_id", R"({"inline_query":{"id":"q"}})", false, 0, false},
      {"text update_id", R"({"update_id":"9"})", false, 0, false},
      {"inline query without an id",
       R"({"update_id":3,"inline_query":{"query":"x"}})", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = DecodeWebhookUpdate(c.body);
    ASSERT_EQ(u.ok(), c.ok) << (u.ok() ? "" : u.status().message());
    if (!c.ok) continue;
    EXPECT_EQ(u->UpdateID, c.id);
    EXPECT_EQ(u->Inline.has_value(), c.inline_query);
    if (c.inline_query) {
      EXPECT_EQ(u->Inline->ID, "q1");
      EXPECT_EQ(u->Inline->Query, "chat");
    }
  }
}

TEST(WebhookWireTest, AnswerInReplyIsTheRequestBodyWithTheMethodFirst) {
  InlineConfig config;
  config.InlineQueryID = "q\"1";
  config.CacheTime = 300;
  config.SwitchPMText = "x";
  std::string request = AnswerInlineQueryBody(config);
  std::string reply = AnswerInReplyBody(config);
  EXPECT_EQ(reply, "{\"method\":\"answerInlineQuery\"," + request.substr(1));
}

}  // namespace
}  // namespace quotebot::telegram
