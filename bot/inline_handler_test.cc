/*
 * Runs the inline-query handler against a fake search, a fake answerer and a captured log, so
 * neither network nor index is needed. A test hands a query and a ready search outcome to the
 * fixture, which builds a fresh handler, runs it once and leaves three traces to compare: texts
 * searched, log lines and serialised answer bodies. These pile up over the runs of one test, so
 * loops clear the ones they compare afresh. The remaining tests call the text and answer builders
 * directly.
 */
#include "bot/inline_handler.h"

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bot/logger.h"
#include "telegram/wire.h"

namespace quotebot {
namespace {

using trovix::errors::Result;
using trovix::errors::Status;

// Leaves Offset at its default, which asks for the first page; a paging test sets it afterwards.
telegram::InlineQuery Query(std::string id, std::string text) {
  telegram::InlineQuery q;
  q.ID = std::move(id);
  q.Query = std::move(text);
  return q;
}

// Records every answer and completes it with `outcome`.
class FakeAnswerer : public telegram::InlineAnswerer {
 public:
  void AnswerInlineQueryAsync(const telegram::InlineQuery& query,
                              telegram::InlineConfig config,
                              std::function<void(Status)> done) override {
    // BuildInlineAnswer never sees the query, so the identifier is filled in here, before the body
    // is written.
    config.InlineQueryID = query.ID;
    bodies.push_back(telegram::AnswerInlineQueryBody(config));
    // Runs the callback before returning, so log lines and observer counts are complete once the
    // handler returns and the tests need no waiting.
    done(outcome);
  }
  std::vector<std::string> bodies;
  // A default Status counts as success; a test that wants a failed answer assigns an error before
  // the run.
  Status outcome;
};

// Captures the process log without its time prefix.
class HandlerTest : public testing::Test {
 protected:
  void SetUp() override {
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      // The prefix "YYYY/MM/DD HH:MM:SS " is 10 + 1 + 8 + 1 = 20 characters. The logger calls this
      // sink while holding its own mutex, so nothing in here may log.
      lines_.emplace_back(line.substr(20));
    });
  }
  // The sink captures the fixture, so it has to be gone before the fixture is destroyed; null
  // sends the log back to standard error.
  void TearDown() override { log::SetSinkForTesting(nullptr); }

  void Run(const telegram::InlineQuery& q, Result<std::vector<Quote>> found,
           AnswerOptions options = {}) {
    InlineHandler handler(
        [&](std::string_view text) {
          searched_.emplace_back(text);
          // Returns a copy, since the variable is captured by reference; the handler may then trim
          // its page without touching it.
          return found;
        },
        answerer_, options);
    handler(q);
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> searched_;
  FakeAnswerer answerer_;
};

// Two different error texts must yield the same log line, as the handler drops the search's own
// message. An empty query still reaches the search, and searched_ is not cleared between rounds,
// hence its two entries.
TEST_F(HandlerTest, SearchErrorsAreLoggedAndNotAnswered) {
  for (const char* err : {"Quote not found", "Request error engine closed"}) {
    SCOPED_TRACE(err);
    lines_.clear();
    Run(Query("q1", ""), trovix::errors::New(err));
    EXPECT_EQ(lines_,
              std::vector<std::string>{"Pas de fichier citation trouvé\n"});
    EXPECT_TRUE(answerer_.bodies.empty());
  }
  EXPECT_EQ(searched_, (std::vector<std::string>{"", ""}));
}

// The query text must reach the search with its outer spaces. Keys are percent-encoded in
// addresses, and the message is HTML-escaped while the title stays plain.
TEST_F(HandlerTest, AnswersEveryQuoteInOrderWithEscapedMessages) {
  std::vector<Quote> quotes = {
      {"Le <b>gras</b> & le reste", "k&1"},
      {"Deux\nlignes « é »", "k/2"},
  };
  Run(Query("4711", "  Le gras  "), quotes);
  EXPECT_EQ(searched_, std::vector<std::string>{"  Le gras  "});
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "{https://www.youtube.com/watch?v=k%261, "
                        "https://i.ytimg.com/vi/k%261/0.jpg}\n",
                        "{https://www.youtube.com/watch?v=k%2F2, "
                        "https://i.ytimg.com/vi/k%2F2/0.jpg}\n",
                    }));
  ASSERT_EQ(answerer_.bodies.size(), 1u);
  // Compares the whole body, so field order counts too. A CacheTime of 0 leaves "cache_time" out,
  // and without paging "next_offset" is empty.
  EXPECT_EQ(
      answerer_.bodies[0],
      R"({"inline_query_id":"4711","results":[)"
      R"({"id":"0","type":"video","input_message_content":{"message_text":)"
      R"("Le &lt;b&gt;gras&lt;/b&gt; &amp; le reste\n\nhttps://www.youtube.com/watch?v=k%261",)"
      R"("parse_mode":"HTML","disable_web_page_preview":false},)"
      R"("video_url":"https://www.youtube.com/watch?v=k%261","mime_type":"text/html",)"
      R"("thumb_url":"https://i.ytimg.com/vi/k%261/0.jpg","title":"Le <b>gras</b> & le reste"},)"
      R"({"id":"1","type":"video","input_message_content":{"message_text":)"
      R"("Deux\nlignes « é »\n\nhttps://www.youtube.com/watch?v=k%2F2",)"
      R"("parse_mode":"HTML","disable_web_page_preview":false},)"
      R"("video_url":"https://www.youtube.com/watch?v=k%2F2","mime_type":"text/html",)"
      R"("thumb_url":"https://i.ytimg.com/vi/k%2F2/0.jpg","title":"Deux\nlignes « é »"}],)"
      R"("is_personal":false,"next_offset":"","switch_pm_parameter":"Ajoute moi"})"
      "\n");
}

// The limit is inclusive: 4096 bytes are searched, 4097 are not. The line break in the identifier
// must come out as a backslash and an "n", keeping the refusal on one line.
TEST_F(HandlerTest, OverlongQueriesAreRefusedWithoutSearching) {
  struct Case {
    size_t size;
    bool searched;
  } cases[] = {{0, true},
               {kMaxQueryBytes, true},
               {kMaxQueryBytes + 1, false},
               {1 << 20, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    lines_.clear();
    searched_.clear();
    answerer_.bodies.clear();
    Run(Query("id\n1", std::string(c.size, 'a')),
        std::vector<Quote>{{"a", "k"}});
    EXPECT_EQ(searched_.size(), c.searched ? 1u : 0u);
    EXPECT_EQ(answerer_.bodies.size(), c.searched ? 1u : 0u);
    if (!c.searched) {
      EXPECT_EQ(lines_, std::vector<std::string>{
                            fmt::format("Inline query \"id\\n1\" refused: its "
                                        "text is {} bytes, over 4096\n",
                                        c.size)});
    }
  }
}

TEST_F(HandlerTest, TenResultsNumberedFromZero) {
  std::vector<Quote> quotes;
  for (int i = 0; i < 10; ++i)
    quotes.push_back({"q" + std::to_string(i), "k" + std::to_string(i)});
  telegram::InlineConfig c = BuildInlineAnswer(quotes);
  ASSERT_EQ(c.Results.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(c.Results[i].ID, std::to_string(i));
    EXPECT_EQ(c.Results[i].Title, "q" + std::to_string(i));
  }
}

// The limit counts UTF-16 units, ellipsis included. For "ab", an emoji and "c" with limit 4, the
// running count is 1, 2, 4, 5: the emoji would fill the ellipsis's place and cannot be halved, so
// "ab…" remains, one unit short of the limit.
TEST(CutTextTest, CutsAtACodePointWithAnEllipsis) {
  const std::string e = "\u2026";
  const std::string emoji = "\U0001F600";  // two UTF-16 code units
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abc" + e},
      {"", 1, ""},
      {"ab", 1, e},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9" + e},
      {"a" + emoji + "b", 4, "a" + emoji + "b"},
      {"a" + emoji + "bc", 4, "a" + emoji + e},
      {"ab" + emoji + "c", 4, "ab" + e},
      {emoji + emoji, 3, emoji + e},
      {emoji + emoji, 2, e},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.max));
    EXPECT_EQ(CutText(c.text, c.max), c.want);
  }
}

// Telegram refuses a message text over 4096 characters: a longer quote is
// cut in the title and in the message, where the address stays whole.
TEST_F(HandlerTest, LongQuotesAreCutToWhatTelegramAccepts) {
  const std::string e = "\u2026";
  const std::string url = "https://www.youtube.com/watch?v=k";
  // 4096 - 2 - 33 = 4061 units; size() serves as the count because the address is ASCII. A
  // 4096-character quote thus keeps its title whole while its message holds 4060 characters and
  // the ellipsis.
  const size_t room =
      kMaxTextChars - 2 - url.size();  // the quote's part of the message
  struct Case {
    const char* name;
    std::string quote;
    std::string title;
    std::string message;
  } cases[] = {
      {"at the bound", std::string(kMaxTextChars, 'a'),
       std::string(kMaxTextChars, 'a'),
       std::string(room - 1, 'a') + e + "\n\n" + url},
      {"message at the bound", std::string(room, 'a'), std::string(room, 'a'),
       std::string(room, 'a') + "\n\n" + url},
      {"49 MB", std::string(49 << 20, 'a'),
       std::string(kMaxTextChars - 1, 'a') + e,
       std::string(room - 1, 'a') + e + "\n\n" + url},
      // Entities count as the one character they show.
      {"escaped", std::string(5000, '<'),
       std::string(kMaxTextChars - 1, '<') + e,
       EscapeHTML(std::string(room - 1, '<')) + e + "\n\n" + url},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    telegram::InlineConfig config = BuildInlineAnswer({{c.quote, "k"}});
    ASSERT_EQ(config.Results.size(), 1u);
    EXPECT_EQ(config.Results[0].Title, c.title);
    ASSERT_TRUE(config.Results[0].InputMessageContent);
    EXPECT_EQ(config.Results[0].InputMessageContent->Text, c.message);
  }
}

TEST_F(HandlerTest, FailedAnswerIsLoggedWithItsText) {
  answerer_.outcome =
      trovix::errors::New("telegram error 400: Bad Request: query is too old");
  Run(Query("1", "x"), std::vector<Quote>{{"a", "k"}});
  // The first line is the quote's addresses, logged before the answer is sent.
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[1], "telegram error 400: Bad Request: query is too old\n");
}

// Counts what the handler reports.
class CountingObserver : public QueryObserver {
 public:
  void QueryReceived() override { ++received; }
  void QueryRefused() override { ++refused; }
  void QuerySearched(std::chrono::nanoseconds) override { ++searched; }
  void QueryFoundNothing() override { ++found_nothing; }
  void QueryAnswered(std::chrono::nanoseconds) override { ++answered; }
  int received = 0, refused = 0, searched = 0, found_nothing = 0, answered = 0;
};

TEST_F(HandlerTest, PagesOfTenWithOurOffsetsAndCacheTime) {
  std::vector<Quote> quotes;
  for (int i = 0; i < 25; ++i)
    quotes.push_back({"q" + std::to_string(i), "k" + std::to_string(i)});
  struct Case {
    const char* offset;
    int first, count;
    const char* next;
  } cases[] = {{"", 0, 10, "p10"},
               {"p10", 10, 10, "p20"},
               {"p20", 20, 5, ""},
               {"p30", 0, 10, "p10"},
               {"elsewhere", 0, 10, "p10"}};
  // With 25 quotes, "p20" leaves five and no next page. "p30" lies past the end and "elsewhere" is
  // no page offset, so both get the first page.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    lines_.clear();
    answerer_.bodies.clear();
    telegram::InlineQuery q = Query("7", "q");
    q.Offset = c.offset;
    Run(q, quotes, {.MaxResults = 30, .CacheTime = 300});
    ASSERT_EQ(answerer_.bodies.size(), 1u);
    const std::string& body = answerer_.bodies[0];
    ASSERT_EQ(lines_.size(), static_cast<size_t>(c.count));
    for (int i = 0; i < c.count; ++i) {
      std::string key = "k" + std::to_string(c.first + i);
      // Identifiers are positions in the whole search, not in the page: "p20" yields 20 to 24.
      EXPECT_NE(body.find(R"({"id":")" + std::to_string(c.first + i) +
                          R"(","type":"video")"),
                body.npos);
      EXPECT_EQ(lines_[i], fmt::format("{{https://www.youtube.com/watch?v={}, "
                                       "https://i.ytimg.com/vi/{}/0.jpg}}\n",
                                       key, key));
    }
    // The result just after the page must be absent.
    EXPECT_EQ(
        body.find(R"({"id":")" + std::to_string(c.first + c.count) + R"(")"),
        body.npos);
    EXPECT_NE(body.find(fmt::format(
                  R"("cache_time":300,"is_personal":false,"next_offset":"{}")",
                  c.next)),
              body.npos)
        << body;
  }
}

TEST_F(HandlerTest, ObserverSeesEveryOutcome) {
  CountingObserver seen;
  AnswerOptions options{.Observer = &seen};
  Run(Query("1", "x"), std::vector<Quote>{{"a", "k"}}, options);
  Run(Query("2", "x"), trovix::errors::New("Quote not found"), options);
  Run(Query("3", std::string(kMaxQueryBytes + 1, 'x')),
      std::vector<Quote>{{"a", "k"}}, options);
  answerer_.outcome = trovix::errors::New("telegram error 400: Bad Request");
  Run(Query("4", "x"), std::vector<Quote>{{"a", "k"}}, options);
  // The refused query counts as received but not as searched. The fourth is searched, yet its
  // failed answer leaves only the first query counted as answered.
  EXPECT_EQ(seen.received, 4);
  EXPECT_EQ(seen.refused, 1);
  EXPECT_EQ(seen.searched, 3);
  EXPECT_EQ(seen.found_nothing, 1);
  EXPECT_EQ(seen.answered, 1);
}

TEST(EscapeHTMLTest, OnlyTheThreeSpecialCharacters) {
  EXPECT_EQ(EscapeHTML(""), "");
  EXPECT_EQ(EscapeHTML("a<b>&c\"d'e"), "a&lt;b&gt;&amp;c\"d'e");
  // An entity already in the text is escaped again, so the reader sees it as typed.
  EXPECT_EQ(EscapeHTML("&amp;"), "&amp;amp;");
  EXPECT_EQ(EscapeHTML("élan ✓"), "élan ✓");
}

}  // namespace
}  // namespace quotebot
