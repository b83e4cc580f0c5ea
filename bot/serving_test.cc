/*
 * Exercises the swap of one search for another under load, then the reloader end to end. In the
 * first test, threads search through a forwarder while the search behind it is replaced, and
 * probes count the live copies of each search. The reloader tests write a catalogue file, request
 * a reload and wait for its log line, which a log sink hands over under the fixture's mutex. That
 * line is their sign that a reload has ended, so what is served is checked only after it.
 */
#include "bot/serving.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bot/logger.h"

namespace quotebot {
namespace {

using trovix::errors::Result;

// A search that answers its own name, and counts the searches and copies
// alive, so that a test sees when the last one is gone.
struct Probe {
  std::atomic<int> alive{0};
};

class Named {
 public:
  Named(std::string name, Probe* probe)
      : name_(std::move(name)), probe_(probe) {
    ++probe_->alive;
  }
  // Declaring this copy constructor leaves the class without an implicit move, so moves copy too
  // and every decrement in the destructor has its matching increment.
  Named(const Named& o) : name_(o.name_), probe_(o.probe_) { ++probe_->alive; }
  ~Named() { --probe_->alive; }
  Result<std::vector<Quote>> operator()(std::string_view) const {
    return std::vector<Quote>{{name_, "k"}};
  }

 private:
  std::string name_;
  // Borrowed: the probe must outlive every copy. The test declares its probes before the serving
  // object, so they are destroyed after it.
  Probe* probe_;
};

TEST(ServingSearchTest, ReplaceWhileSearchingSeesOneWholeSearchAndFreesTheOld) {
  Probe first, second;
  ServingSearch serving(Named("first", &first), 1);
  QuoteSearch search = serving.Forwarder();
  std::atomic<bool> stop{false};
  std::atomic<int> after_swap_first{0};
  std::atomic<bool> swapped{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Read before searching: a search begun after the flag is seen must run the new one. Read
        // afterwards, the flag could blame a search that had rightly begun on the old one.
        bool was_swapped = swapped.load();
        auto found = search("x");
        ASSERT_TRUE(found.ok());
        ASSERT_EQ(found->size(), 1u);
        const std::string& name = (*found)[0].Quote;
        ASSERT_TRUE(name == "first" || name == "second") << name;
        if (was_swapped && name == "first") ++after_swap_first;
      }
    });
  }
  // Gives the readers time to run on the first search; the checks below hold even if none has
  // started yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  serving.Replace(Named("second", &second), 2);
  // Set only once Replace has returned, so a reader that sees true knows the new search is in
  // place.
  swapped.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.store(true);
  // The join comes before the counts, since a reader still searching may keep the old search
  // alive.
  for (auto& t : readers) t.join();
  EXPECT_EQ(after_swap_first.load(), 0);
  EXPECT_EQ(first.alive.load(), 0);
  EXPECT_GT(second.alive.load(), 0);
  EXPECT_EQ(serving.Quotes(), 2u);
}

// Captures the log and lets a test wait for a line.
class ReloaderTest : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/quotebot_serving_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/quotes.json";
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      // Drops the first 20 characters, so that the expected texts start at the message; substr
      // would throw on a shorter line.
      lines_.emplace_back(line.substr(20));
      logged_.notify_all();
    });
  }
  void TearDown() override {
    // The sink captures this fixture, so it is removed before the members it writes to are
    // destroyed.
    log::SetSinkForTesting(nullptr);
    // The path may be a file, a directory or already gone. The parent goes last, as rmdir takes
    // only an empty directory.
    std::remove(path_.c_str());
    rmdir(path_.c_str());
    rmdir(dir_.c_str());
  }
  void Write(const std::string& content) {
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  // Returns the n-th line logged since the test began, counting from 1, or an empty string if it
  // has not come within ten seconds. The condition is also tested before waiting, so a line logged
  // earlier is not missed.
  std::string WaitLine(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    logged_.wait_for(lock, std::chrono::seconds(10),
                     [&] { return lines_.size() >= n; });
    return lines_.size() >= n ? lines_[n - 1] : "";
  }

  std::string dir_, path_;
  std::mutex mu_;
  std::condition_variable logged_;
  std::vector<std::string> lines_;
};

// Builds a search answering the catalogue's first quote; "FAIL" as that
// quote fails the build.
Result<QuoteSearch> FirstQuote(std::vector<Quote>&& quotes, int) {
  if (!quotes.empty() && quotes[0].Quote == "FAIL")
    return trovix::errors::New("engine refused");
  // An empty catalogue still yields a working search, whose one answer has empty text; the "empty"
  // case below expects it.
  std::string first = quotes.empty() ? "" : quotes[0].Quote;
  return QuoteSearch([first](std::string_view) -> Result<std::vector<Quote>> {
    return std::vector<Quote>{{first, "k"}};
  });
}

// The cases share one reloader and build on each other: the three after "good" that fail to load
// and the refused index all still expect "new" and 2, and "missing" clears the path for the
// directory made next.
TEST_F(ReloaderTest, OutcomesAreLoggedAndOnlyACompleteSearchIsServed) {
  ServingSearch serving(FirstQuote({{"old", "k"}}, 10).value(), 1);
  QuoteSearch search = serving.Forwarder();
  CatalogueReloader reloader(path_, FirstQuote, 10, serving, nullptr);
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* line;  // a POSIX extended regular expression
    const char* serving;
    size_t quotes;
  } cases[] = {
      {"good",
       [&] {
         Write(
             R"([{"quote":"new","youtube_key":"a"},{"quote":"b","youtube_key":"b"}])");
       },
       R"(Catalogue reloaded: 2 quotes in [0-9]+ ms)", "new", 2},
      {"malformed", [&] { Write("[{"); },
       R"(Catalogue reload failed after [0-9]+ ms, still serving 2 quotes: Could not Unmarshal  quote file: .*)",
       "new", 2},
      {"index refused",
       [&] { Write(R"([{"quote":"FAIL","youtube_key":"a"}])"); },
       R"(Catalogue reload failed after [0-9]+ ms, still serving 2 quotes: Could not index quotes: engine refused)",
       "new", 2},
      {"missing", [&] { std::remove(path_.c_str()); },
       R"(Catalogue reload failed after [0-9]+ ms, still serving 2 quotes: Could not open quote file: open .*/quotes.json: No such file or directory)",
       "new", 2},
      {"directory", [&] { mkdir(path_.c_str(), 0700); },
       R"(Catalogue reload failed after [0-9]+ ms, still serving 2 quotes: Could not read quote file: read .*: Is a directory)",
       "new", 2},
      {"empty",
       [&] {
         // The previous case left a directory here, which fopen cannot open for writing.
         rmdir(path_.c_str());
         Write("[]");
       },
       R"(Catalogue reloaded: 0 quotes in [0-9]+ ms)", "", 0},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    reloader.Request();
    // Each request logs one line and is waited for before the next, so case n reads line n.
    std::string line = WaitLine(++n);
    EXPECT_THAT(line, testing::MatchesRegex(std::string(c.line) + "\n"));
    EXPECT_EQ((*search("x"))[0].Quote, c.serving);
    EXPECT_EQ(serving.Quotes(), c.quotes);
  }
}

TEST_F(ReloaderTest, RequestsDuringAReloadCountAsOneMore) {
  // The builder captures the gate and the counter by reference; declared before the reloader, they
  // outlive its thread.
  std::mutex gate;
  std::unique_lock<std::mutex> hold(gate);
  std::atomic<int> builds{0};
  ServingSearch serving(FirstQuote({}, 10).value(), 0);
  Write(R"([{"quote":"q","youtube_key":"a"}])");
  CatalogueReloader reloader(
      path_,
      [&](std::vector<Quote>&& quotes, int max) {
        // Counted before blocking on the gate, so a count of 1 tells the test that the first build
        // is under way.
        ++builds;
        std::lock_guard<std::mutex> wait(gate);
        return FirstQuote(std::move(quotes), max);
      },
      10, serving, nullptr);
  reloader.Request();
  while (builds.load() == 0) std::this_thread::yield();
  // All five arrive while the first build is held at the gate, so they add one reload: two builds
  // in total, not six.
  for (int i = 0; i < 5; ++i) reloader.Request();
  hold.unlock();
  EXPECT_NE(WaitLine(2), "");
  // Leaves time for an unwanted third build to start and be counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(builds.load(), 2);
}

}  // namespace
}  // namespace quotebot
