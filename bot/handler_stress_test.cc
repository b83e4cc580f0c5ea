// Many inline queries at once through the handler on a real quote index, as
// the client's workers run them: every concurrent answer must equal the one
// the same query gets alone, and every failure must be logged once. Labelled
// "concurrency" so it also runs under ThreadSanitizer.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bot/index/quote_index.h"
#include "bot/inline_handler.h"
#include "bot/logger.h"
#include "telegram/wire.h"

namespace quotebot {
namespace {

using trovix::errors::Status;

// Records each answer's body (without its query id) under the query id; every
// `fail_every`-th answer completes with an error, like a refused call.
class RecordingAnswerer : public telegram::InlineAnswerer {
 public:
  explicit RecordingAnswerer(int fail_every) : fail_every_(fail_every) {}

  void AnswerInlineQueryAsync(const telegram::InlineQuery& query,
                              telegram::InlineConfig config,
                              std::function<void(Status)> done) override {
    config.InlineQueryID.clear();
    std::string body = telegram::AnswerInlineQueryBody(config);
    bool fail = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      fail = fail_every_ > 0 && ++calls_ % fail_every_ == 0;
      bodies_.emplace(query.ID, std::move(body));
    }
    done(fail ? trovix::errors::New("telegram error 400: refused by the test")
              : Status());
  }

  std::map<std::string, std::string> Bodies() {
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_;
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  const int fail_every_;
  std::mutex mu_;
  std::map<std::string, std::string>
      bodies_;     // guarded by mu_; query id -> body
  int calls_ = 0;  // guarded by mu_
};

// A catalogue of `n` quotes of eight words each from a vocabulary of 300,
// drawn by a fixed linear congruential sequence, so that queries of two
// words find anything from nothing to many hits.
std::vector<Quote> Catalogue(int n) {
  std::vector<Quote> quotes;
  uint32_t x = 12345;
  for (int i = 0; i < n; ++i) {
    std::string text;
    for (int w = 0; w < 8; ++w) {
      x = x * 1664525u + 1013904223u;
      if (w > 0) text += ' ';
      text += "mot" + std::to_string((x >> 8) % 300);
    }
    quotes.push_back({std::move(text), "key" + std::to_string(i)});
  }
  return quotes;
}

std::vector<std::string> Queries() {
  std::vector<std::string> q;
  for (int i = 0; i < 40; ++i) {
    q.push_back("mot" + std::to_string(i * 7 % 300) + " mot" +
                std::to_string(i * 13 % 300));
  }
  q.push_back("mot5");
  q.push_back("MOT17 Mot250 mot299");
  q.push_back("");                                 // nothing to find
  q.push_back("zzz inconnu");                      // no such word
  q.push_back("the and of");                       // stop words only
  q.push_back(std::string("\0\xff\xfe mot3", 8));  // bytes that are not UTF-8
  q.push_back(std::string(kMaxQueryBytes - 5, 'a') +
              " mot9");  // the longest searched
  return q;
}

TEST(HandlerStressTest, ConcurrentQueriesGetTheAnswersTheyGetAlone) {
  auto index = indexQuotes(Catalogue(1500));
  ASSERT_TRUE(index.ok()) << index.status().message();
  std::shared_ptr<const QuoteIndex> shared = std::move(*index);
  QuoteSearch search = [shared](std::string_view text) {
    return shared->Search(text);
  };
  const std::vector<std::string> queries = Queries();

  std::mutex log_mu;
  std::map<std::string, int> log_counts;  // guarded by log_mu; line -> times
  log::SetSinkForTesting([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(log_mu);
    ++log_counts[std::string(line.substr(20))];
  });

  // Alone: one query at a time, no failures.
  RecordingAnswerer alone(0);
  {
    InlineHandler handler(search, alone);
    for (size_t i = 0; i < queries.size(); ++i) {
      telegram::InlineQuery q;
      q.ID = std::to_string(i);
      q.Query = queries[i];
      handler(q);
    }
  }
  const std::map<std::string, std::string> expected = alone.Bodies();
  const int not_found_alone =
      static_cast<int>(queries.size() - expected.size());
  ASSERT_GT(expected.size(), 10u) << "the catalogue should answer most queries";
  ASSERT_GE(not_found_alone, 3) << "and leave some unanswered";
  {
    std::lock_guard<std::mutex> lock(log_mu);
    log_counts.clear();
  }

  // Together: every thread runs every query, from a different start.
  constexpr int kThreads = 12;
  constexpr int kRounds = 3;
  constexpr int kFailEvery = 7;
  RecordingAnswerer together(kFailEvery);
  InlineHandler handler(search, together);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        for (size_t k = 0; k < queries.size(); ++k) {
          size_t i = (k + static_cast<size_t>(t) * 5) % queries.size();
          telegram::InlineQuery q;
          q.ID = std::to_string(t) + "/" + std::to_string(r) + "/" +
                 std::to_string(i);
          q.Query = queries[i];
          handler(q);
        }
      }
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();
  log::SetSinkForTesting(nullptr);

  const auto got = together.Bodies();
  const int runs = kThreads * kRounds;
  EXPECT_EQ(got.size(), expected.size() * runs);
  for (const auto& [id, body] : got) {
    std::string i = id.substr(id.rfind('/') + 1);
    auto want = expected.find(i);
    ASSERT_NE(want, expected.end())
        << "query " << i << " was answered only together";
    EXPECT_EQ(body, want->second) << "query " << i << " (" << id << ")";
  }
  std::lock_guard<std::mutex> lock(log_mu);
  EXPECT_EQ(log_counts["Pas de fichier citation trouvé\n"],
            not_found_alone * runs);
  EXPECT_EQ(log_counts["telegram error 400: refused by the test\n"],
            together.Calls() / kFailEvery);
}

}  // namespace
}  // namespace quotebot
