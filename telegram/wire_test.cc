#include "telegram/wire.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "telegram/backoff.h"

namespace quotebot::telegram {
namespace {

TEST(WireTest, MethodURLInsertsTheTokenUnescaped) {
  EXPECT_EQ(MethodURL("https://api.telegram.org", "123:AB/c?d", "getMe"),
            "https://api.telegram.org/bot123:AB/c?d/getMe");
  EXPECT_EQ(MethodURL("http://127.0.0.1:8081", "", "getUpdates"),
            "http://127.0.0.1:8081/bot/getUpdates");
}

TEST(WireTest, MaskToken) {
  struct Case {
    const char* text;
    const char* token;
    const char* want;
  } cases[] = {
      {"Post \"https://h/bot12:xy/getMe\": timeout", "12:xy",
       "Post \"https://h/bot<token>/getMe\": timeout"},
      {"12:xy and 12:xy12:xy", "12:xy", "<token> and <token><token>"},
      {"nothing here", "12:xy", "nothing here"},
      {"no token to mask", "", "no token to mask"},
      {"aaa", "aa", "<token>a"},
      {"", "t", ""},
      // The secret of a real-sized token, in the spellings a reply may echo.
      {"/bot123456%3AAAHsecret_part-x/getUpdates", "123456:AAHsecret_part-x",
       "/bot<token>/getUpdates"},
      {"/bot123456%3aAAHsecret_part-x/", "123456:AAHsecret_part-x",
       "/bot<token>/"},
      {"\"/bot123456\\u003aAAHsecret_part-x\"", "123456:AAHsecret_part-x",
       "\"/bot<token>\""},
      {"\"/bot123456\\u003AAAHsecret_part-x\"", "123456:AAHsecret_part-x",
       "\"/bot<token>\""},
      // Whatever precedes the secret, it is masked.
      {"id 999%3AAAHsecret_part-x", "123456:AAHsecret_part-x",
       "id 999%3A<token>"},
      {"AAHsecret_part-xAAHsecret_part-x", "123456:AAHsecret_part-x",
       "<token><token>"},
      {"123456%253AAAHsecret_part-x", "123456:AAHsecret_part-x",
       "123456%253A<token>"},
      // A short secret alone is left as it is; its whole-token forms are not.
      {"xy 12%3Axy 12\\u003axy", "12:xy", "xy <token> <token>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MaskToken(c.text, c.token), c.want);
  }
}

TEST(WireTest, MaskPassword) {
  struct Case {
    const char* text;
    const char* url;
    const char* want;
  } cases[] = {
      {"Post \"http://me:pw-secret@127.0.0.1:1/bot<token>/getMe\": refused",
       "http://me:pw-secret@127.0.0.1:1",
       "Post \"http://me:<password>@127.0.0.1:1/bot<token>/getMe\": refused"},
      {"http://:p@h and again http://:p@h", "http://:p@h",
       "http://:<password>@h and again http://:<password>@h"},
      {"http://me@h/ no password", "http://me@h", "http://me@h/ no password"},
      {"no user-info", "https://h/x@y", "no user-info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MaskPassword(c.text, c.url), c.want);
  }
  auto refused = CheckBaseURL("http://me:pw-secret@example.org");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message().find("pw-secret"), std::string::npos)
      << refused.status().message();
  EXPECT_NE(refused.status().message().find("me:<password>@example.org"),
            std::string::npos)
      << refused.status().message();
}

TEST(WireTest, RequestBodies) {
  EXPECT_EQ(GetMeBody(), "null\n");
  EXPECT_EQ(GetUpdatesBody(1, 10, 0, {}),
            "{\"offset\":\"1\",\"timeout\":\"10\"}\n");
  EXPECT_EQ(GetUpdatesBody(987654321012, 10, 0, {}),
            "{\"offset\":\"987654321012\",\"timeout\":\"10\"}\n");
  EXPECT_EQ(
      GetUpdatesBody(5, 30, 100, {"inline_query", "message"}),
      "{\"offset\":\"5\",\"timeout\":\"30\",\"limit\":\"100\","
      "\"allowed_updates\":\"[\\\"inline_query\\\",\\\"message\\\"]\"}\n");
}

TEST(WireTest, AnswerBodyLeavesOutEmptyOptionalMembers) {
  InlineConfig c;
  c.InlineQueryID = "9";
  EXPECT_EQ(AnswerInlineQueryBody(c),
            "{\"inline_query_id\":\"9\",\"results\":[],\"is_personal\":false,"
            "\"next_offset\":\"\"}\n");
  c.CacheTime = 300;
  c.IsPersonal = true;
  c.SwitchPMText = "go";
  c.SwitchPMParameter = "p";
  InlineQueryResultVideo& r = c.Results.emplace_back();
  r.ID = "0";
  r.Caption = "cap";
  r.Width = 640;
  EXPECT_EQ(AnswerInlineQueryBody(c),
            "{\"inline_query_id\":\"9\",\"results\":[{\"id\":\"0\",\"type\":"
            "\"video\","
            "\"caption\":\"cap\",\"video_url\":\"\",\"mime_type\":\"\",\"thumb_"
            "url\":\"\","
            "\"title\":\"\",\"video_width\":640}],\"cache_time\":300,\"is_"
            "personal\":true,"
            "\"next_offset\":\"\",\"switch_pm_text\":\"go\",\"switch_pm_"
            "parameter\":\"p\"}\n");
}

TEST(WireTest, ParseReplyFindsTheErrorForm) {
  struct Case {
    const char* name;
    const char* body;
    bool is_error;
    int64_t code;
    const char* description_or_result;
  } cases[] = {
      {"success", R"({"ok":true,"result":{"id":1}})", false, 0, R"({"id":1})"},
      {"success without result", R"({"ok":true})", false, 0, ""},
      {"refused token",
       R"({"ok":false,"error_code":401,"description":"Unauthorized"})", true,
       401, "Unauthorized"},
      {"white space between",
       "{\"error_code\" : 400 ,\n \"description\":\"Bad\"}", true, 400, "Bad"},
      {"nested",
       R"({"ok":false,"x":[{"error_code":502,"description":"Bad Gateway"}]})",
       true, 502, "Bad Gateway"},
      {"not directly followed",
       R"({"error_code":400,"ok":false,"description":"x"})", false, 0, ""},
      {"description first", R"({"description":"x","error_code":400})", false, 0,
       ""},
      {"code as text", R"({"error_code":"400","description":"x"})", false, 0,
       ""},
      {"description not text", R"({"error_code":400,"description":5})", false,
       0, ""},
      {"inside a string is not the form",
       R"({"ok":true,"result":"{\"error_code\":1,\"description\":\"x\"}"})",
       false, 0, R"("{\"error_code\":1,\"description\":\"x\"}")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseReply(c.body);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->Error.has_value(), c.is_error);
    if (c.is_error) {
      EXPECT_EQ(r->Error->Code, c.code);
      EXPECT_EQ(r->Error->Description, c.description_or_result);
    } else {
      EXPECT_EQ(r->Result, c.description_or_result);
    }
  }
}

TEST(WireTest, ParseReplyErrors) {
  auto r = ParseReply(
      R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 7","parameters":{"retry_after":7}})");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->Error);
  EXPECT_EQ(r->Error->RetryAfter, 7);
  trovix::errors::Status s = ApiErrorStatus(*r->Error);
  EXPECT_EQ(s.message(),
            "telegram error 429: Too Many Requests: retry after 7");
  EXPECT_TRUE(s.HasCode(kTelegramErrors, 429));

  for (const char* body :
       {"", "<html>502 Bad Gateway</html>", "{\"ok\":true", "nul"}) {
    SCOPED_TRACE(body);
    auto bad = ParseReply(body);
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.status().message().find("reply is not JSON"),
              std::string::npos);
  }
}

TEST(WireTest, DecodeUpdates) {
  auto u = DecodeUpdates(R"([
    {"update_id":7,"inline_query":{"id":"q7","from":{"id":42,"is_bot":false,"first_name":"Ana"},
      "query":"bonjour","offset":"","location":{"longitude":2.35,"latitude":48.85}}},
    {"update_id":8,"message":{"message_id":1,"text":"hi"}},
    {"update_id":9,"callback_query":{"id":"c"}},
    {"update_id":10,"something_new":{}}])");
  ASSERT_TRUE(u.ok()) << u.status().message();
  ASSERT_EQ(u->size(), 4u);
  const Update& q = (*u)[0];
  EXPECT_EQ(q.UpdateID, 7);
  ASSERT_TRUE(q.Inline);
  EXPECT_EQ(q.Inline->ID, "q7");
  EXPECT_EQ(q.Inline->Query, "bonjour");
  EXPECT_EQ(q.Inline->From.ID, 42);
  EXPECT_EQ(q.Inline->From.FirstName, "Ana");
  ASSERT_TRUE(q.Inline->UserLocation);
  EXPECT_DOUBLE_EQ(q.Inline->UserLocation->Latitude, 48.85);
  EXPECT_EQ((*u)[1].Kind, "message");
  EXPECT_FALSE((*u)[1].Inline);
  EXPECT_EQ((*u)[2].Kind, "callback_query");
  EXPECT_EQ((*u)[3].Kind, "");
  EXPECT_EQ((*u)[3].UpdateID, 10);

  for (const char* bad : {"{}", "1", "\"[]\"", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeUpdates(bad).ok());
  }
  auto empty = DecodeUpdates("[]");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// Telegram passes on what users type. A text that is not valid UTF-8, or
// holds half of a surrogate pair, reads with U+FFFD in place of what is
// broken; the rest of the reply decodes as sent.
TEST(WireTest, BrokenTextsInARepliedBatchReadAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string query;  // as written between the quotes of the JSON text
    std::string want;
  } cases[] = {
      {"lone high surrogate", R"(\ud800 chien)", fffd + " chien"},
      {"lone low surrogate", R"(chien \uDC00)", "chien " + fffd},
      {"high surrogate before a plain escape", R"(\ud800\u0041)", fffd + "A"},
      {"two high surrogates", R"(\ud800\ud800)", fffd + fffd},
      {"a pair stays whole", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {"an escaped backslash is no escape", R"(\\ud800)", R"(\ud800)"},
      {"stray byte",
       "a\xFF"
       "b",
       "a" + fffd + "b"},
      {"sequence cut short", "a\xC3", "a" + fffd},
      {"overlong form", "\xC0\xAF", fffd + fffd},
      {"encoded surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"past U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"raw control character", "a\tb", "a\tb"},
      {"valid text is untouched", "caf\xC3\xA9 \xE2\x82\xAC",
       "caf\xC3\xA9 \xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body =
        R"({"ok":true,"result":[{"update_id":1,"inline_query":{"id":"a","query":")" +
        c.query +
        R"("}},{"update_id":2,"inline_query":{"id":"b","query":"x"}}]})";
    CallOutcome o = DecodeCallReply("getUpdates", body, "");
    ASSERT_TRUE(o.Result.ok()) << o.Result.status().message();
    auto u = DecodeUpdates(*o.Result);
    ASSERT_TRUE(u.ok()) << u.status().message();
    ASSERT_EQ(u->size(), 2u);
    ASSERT_TRUE((*u)[0].Inline);
    EXPECT_EQ((*u)[0].Inline->Query, c.want);
    EXPECT_EQ((*u)[0].Inline->ID, "a");
    ASSERT_TRUE((*u)[1].Inline);
    EXPECT_EQ((*u)[1].Inline->Query, "x");
  }
  // What is broken outside a text still makes the reply unreadable.
  for (std::string body : {std::string("{\"ok\":true,\"result\":[\xFF]}"),
                           std::string(R"({"ok":true,"result":["\ud800")")}) {
    SCOPED_TRACE(body);
    auto bad = ParseReply(body);
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.status().message().find("reply is not JSON"),
              std::string::npos);
  }
}

// One broken element must not fail the batch: Telegram would deliver the
// same batch again at every poll and the bot would never get past it.
TEST(WireTest, DecodeUpdatesSkipsBrokenElementsAndKeepsTheRest) {
  struct Case {
    const char* name;
    const char* element;
    bool kept;         // an Update is returned for it (its id gets confirmed)
    bool inline_kept;  // and it carries an inline query
    bool reported;     // a line in `skipped`
  } cases[] = {
      {"no update_id", R"({"message":{}})", false, false, true},
      {"update_id as text", R"({"update_id":"5","inline_query":{"id":"a"}})",
       false, false, true},
      {"update_id as float", R"({"update_id":5.5})", false, false, true},
      // Read as int64_t it would wrap round to a negative id, and the next
      // offset would confirm nothing.
      {"update_id beyond int64", R"({"update_id":9223372036854775808})", false,
       false, true},
      {"not an object", "1", false, false, true},
      {"null", "null", false, false, true},
      {"inline_query as list", R"({"update_id":5,"inline_query":[]})", true,
       false, true},
      {"inline_query without id",
       R"({"update_id":5,"inline_query":{"query":"x"}})", true, false, true},
      {"inline_query id as number",
       R"({"update_id":5,"inline_query":{"id":7}})", true, false, true},
      {"query and from of the wrong type",
       R"({"update_id":5,"inline_query":{"id":"a","query":3,"from":"me","location":1}})",
       true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string batch =
        std::string(
            R"([{"update_id":4,"inline_query":{"id":"before","query":"a"}},)") +
        c.element +
        R"(,{"update_id":6,"inline_query":{"id":"after","query":"b"}}])";
    std::vector<std::string> skipped;
    auto u = DecodeUpdates(batch, &skipped);
    ASSERT_TRUE(u.ok()) << u.status().message();
    ASSERT_EQ(u->size(), c.kept ? 3u : 2u);
    EXPECT_EQ(u->front().Inline->ID, "before");
    EXPECT_EQ(u->back().Inline->ID, "after");
    EXPECT_EQ(u->back().UpdateID, 6);
    if (c.kept) {
      const Update& mid = (*u)[1];
      EXPECT_EQ(mid.UpdateID, 5);
      EXPECT_EQ(mid.Inline.has_value(), c.inline_kept);
      if (c.inline_kept) {
        EXPECT_EQ(mid.Inline->Query, "");
        EXPECT_EQ(mid.Inline->From.ID, 0);
        EXPECT_FALSE(mid.Inline->UserLocation);
      }
    }
    EXPECT_EQ(skipped.size(), c.reported ? 1u : 0u);
  }
}

std::string Nested(size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// A hostile or broken server can nest a reply arbitrarily deep; neither the
// error-form search nor the serialisation of "result" may recurse with it.
TEST(WireTest, DeeplyNestedRepliesAreRefusedWithoutExhaustingTheStack) {
  for (const std::string& body :
       {Nested(100000, "[", "", "]"),
        "{\"ok\":true,\"result\":" + Nested(100000, "[", "1", "]") + "}",
        Nested(100000, "{\"a\":", "null", "}"), Nested(100000, "[", "", "")}) {
    SCOPED_TRACE(body.substr(0, 20));
    auto r = ParseReply(body);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.status().message().find("nested deeper than 512 levels"),
              std::string::npos)
        << r.status().message();
    EXPECT_FALSE(DecodeUpdates(body).ok());
    EXPECT_FALSE(DecodeUser(body).ok());
  }
  // Within the bound: brackets inside strings do not count, and the error
  // form is still found at the bottom.
  std::string strings = "[\"" + std::string(2000, '[') + "\\\"\"]";
  auto flat = ParseReply(R"({"ok":true,"result":)" + strings + "}");
  ASSERT_TRUE(flat.ok()) << flat.status().message();
  EXPECT_EQ(flat->Result, strings);
  auto deep = ParseReply(
      Nested(500, "[", R"({"error_code":502,"description":"deep"})", "]"));
  ASSERT_TRUE(deep.ok()) << deep.status().message();
  ASSERT_TRUE(deep->Error);
  EXPECT_EQ(deep->Error->Code, 502);
  EXPECT_EQ(deep->Error->Description, "deep");
}

TEST(WireTest, ErrorCodeOutOfRangeIsClamped) {
  // A float, and an unsigned integer that int64_t cannot hold.
  for (const char* code :
       {"1e300", "18446744073709551615", "9223372036854775808"}) {
    SCOPED_TRACE(code);
    auto r = ParseReply(
        std::string(R"({"error_code":)") + code +
        R"(,"description":"huge","parameters":{"retry_after":)" + code + "}}");
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->Error);
    EXPECT_EQ(r->Error->Code, std::numeric_limits<int64_t>::max());
    if (std::string_view(code) != "1e300") {
      EXPECT_EQ(r->Error->RetryAfter, std::numeric_limits<int64_t>::max());
    }
  }
}

// A reply that is not JSON is shown by its first bytes; a token there is
// masked, also when the cut falls inside it (a proxy's error page may echo
// the request address).
TEST(WireTest, CallReplyErrorsNeverShowAnyPartOfTheToken) {
  const std::string token = "7425:AAFqLrTbXnVmWs3dKp9HjGc2ZyEu8Qo";
  struct Case {
    std::string body;
    std::string want;
  };
  std::vector<Case> cases = {
      // The cut at 64 bytes falls inside the token.
      {R"({"ok":true,"result":{"id":1,"is_bot":t)" + token +
           R"(rue,"first_name":"B"}})",
       R"(getUpdates: reply is not JSON (96 bytes, starting "{\"ok\":true,\"result\":{\"id\":1,\"is_bot\":t<token>"))"},
      {"<html>GET /bot" + token + "/getUpdates: 502</html>",
       R"(getUpdates: reply is not JSON (73 bytes, starting "<html>GET /bot<token>/getUpdates: 5"))"},
      // The cut moves to the end of the token it would split, no further.
      {std::string(30, ' ') + token + token + "x",
       "getUpdates: reply is not JSON (103 bytes, starting \"" +
           std::string(30, ' ') + "<token>\")"},
  };
  // The token echoed re-encoded: percent-encoded, or as a JSON escape.
  const std::string secret = token.substr(5);
  cases.push_back(
      {"<h1>502</h1> /bot7425%3A" + secret + "/getUpdates oops",
       R"(getUpdates: reply is not JSON (71 bytes, starting "<h1>502</h1> /bot<token>/getUpdat"))"});
  cases.push_back(
      {"<h1>502</h1> /bot7425\\u003a" + secret + "/getUpdates",
       R"(getUpdates: reply is not JSON (69 bytes, starting "<h1>502</h1> /bot<token>/getUp"))"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    CallOutcome o = DecodeCallReply("getUpdates", c.body, token);
    ASSERT_FALSE(o.Result.ok());
    EXPECT_EQ(o.Result.status().message(), c.want);
    EXPECT_FALSE(o.Error);
  }
  // Telegram's error form: the description, decoded, is masked even when the
  // reply spelt the token with escapes.
  CallOutcome api = DecodeCallReply(
      "answerInlineQuery",
      R"({"ok":false,"error_code":401,"description":"bad \u0037425:AAFqLrTbXnVmWs3dKp9HjGc2ZyEu8Qo"})",
      token);
  ASSERT_TRUE(api.Error);
  EXPECT_EQ(api.Error->Description, "bad <token>");
  EXPECT_EQ(api.Result.status().message(), "telegram error 401: bad <token>");
  CallOutcome gateway = DecodeCallReply(
      "getUpdates",
      R"({"ok":false,"error_code":502,"description":"Bad Gateway: /bot7425%3AAAFqLrTbXnVmWs3dKp9HjGc2ZyEu8Qo/getUpdates"})",
      token);
  EXPECT_EQ(gateway.Result.status().message(),
            "telegram error 502: Bad Gateway: /bot<token>/getUpdates");
  CallOutcome ok =
      DecodeCallReply("getMe", R"({"ok":true,"result":{"id":1}})", token);
  ASSERT_TRUE(ok.Result.ok());
  EXPECT_EQ(*ok.Result, R"({"id":1})");
}

TEST(WireTest, CheckBaseURL) {
  struct Case {
    const char* url;
    const char* want;  // null: refused
  } cases[] = {
      {"https://api.telegram.org", "https://api.telegram.org"},
      {"https://api.telegram.org/", "https://api.telegram.org"},
      {"https://bots.example.net:8443/prefix",
       "https://bots.example.net:8443/prefix"},
      {"http://127.0.0.1:8081", "http://127.0.0.1:8081"},
      {"http://127.3.4.5", "http://127.3.4.5"},
      {"http://localhost:9000/", "http://localhost:9000"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"HTTP://LOCALHOST:9000", "HTTP://LOCALHOST:9000"},
      {"Http://LocalHost", "Http://LocalHost"},
      {"HTTPS://API.TELEGRAM.ORG", "HTTPS://API.TELEGRAM.ORG"},
      {"HTTP://API.TELEGRAM.ORG", nullptr},
      {"http://api.telegram.org", nullptr},
      {"http://127.evil.example", nullptr},
      {"http://10.0.0.1", nullptr},
      {"ftp://127.0.0.1", nullptr},
      {"api.telegram.org", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = CheckBaseURL(c.url);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(BackoffTest, ScheduleAndReset) {
  using ms = std::chrono::milliseconds;
  Backoff b;
  std::vector<ms> got;
  for (int i = 0; i < 10; ++i) got.push_back(b.NextDelay());
  EXPECT_EQ(
      got, (std::vector<ms>{ms(0), ms(100), ms(200), ms(400), ms(800), ms(1600),
                            ms(3200), ms(5000), ms(5000), ms(5000)}));
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(b.NextDelay(), ms(5000));
  b.Reset();
  EXPECT_EQ(b.NextDelay(), ms(0));
  EXPECT_EQ(b.NextDelay(), ms(100));
}

}  // namespace
}  // namespace quotebot::telegram
