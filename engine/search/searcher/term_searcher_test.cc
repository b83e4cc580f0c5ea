/*
 * Runs the term searcher and the match-none searcher against a fake index whose postings, failures
 * and open/close log the tests control. The fixture supplies one small index, a pool and a
 * context; tests that need failures or another pool build their own. Expected scores are worked
 * out by hand from document count, posting count, frequency and norm, so a change to the scoring
 * formula shows up here.
 */
#include "engine/search/searcher/term_searcher.h"

#include <cmath>

#include <gtest/gtest.h>

#include "engine/search/document_match_pool.h"
#include "engine/search/searcher/match_none_searcher.h"
#include "engine/search/testing/fake_index.h"

namespace trovix::search::searcher {
namespace {

using testing::FakeIndexReader;

// The postings are added as "c" then "a", out of id order, so a walk that returns "a" first shows
// that order comes from the ids. The reader is a member and so outlives the searchers made in a
// test body, which refer to it.
class TermSearcherTest : public ::testing::Test {
 protected:
  TermSearcherTest() : reader_(4) {
    reader_.Add("body", "cat", {{"c", 4, 0.5}, {"a", 1, 1.0}});
  }

  std::unique_ptr<TermSearcher> Make(std::string term,
                                     SearcherOptions options = {}) {
    auto s = NewTermSearcher(reader_, term, "body", 1.0, options);
    EXPECT_TRUE(s.ok()) << s.status().message();
    return std::move(*s);
  }

  FakeIndexReader reader_;
  DocumentMatchPool pool_{4, 1};
  SearchContext ctx_{&pool_, nullptr, &reader_};
};

TEST_F(TermSearcherTest, WalksPostingsInIdOrderWithScores) {
  auto s = Make("cat");
  EXPECT_EQ(s->Count(), 2u);
  EXPECT_EQ(s->Min(), 0);
  EXPECT_EQ(s->DocumentMatchPoolSize(), 1u);
  // Four documents and two postings give 1 + ln(4 / (2 + 1)), about 1.288. With boost 1.0 the
  // weight is the square of that, about 1.658.
  double idf = 1 + std::log(4.0 / 3.0);
  EXPECT_DOUBLE_EQ(s->Weight(), idf * idf);

  auto a = s->Next(ctx_);
  ASSERT_TRUE(a.ok());
  ASSERT_NE(*a, nullptr);
  EXPECT_EQ((*a)->IndexInternalID.view(), "a");
  EXPECT_DOUBLE_EQ((*a)->Score, 1.0 * 1.0 * idf);
  auto c = s->Next(ctx_);
  ASSERT_NE(*c, nullptr);
  EXPECT_EQ((*c)->IndexInternalID.view(), "c");
  // Frequency 4 counts as its square root, 2, and norm 0.5 halves it again, so "c" scores the same
  // as "a", whose frequency and norm are both 1.
  EXPECT_DOUBLE_EQ((*c)->Score, 0.5 * 2.0 * idf);
  EXPECT_EQ(*s->Next(ctx_), nullptr);
  EXPECT_EQ(*s->Next(ctx_), nullptr);  // stays at the end
  EXPECT_TRUE(s->Close().ok());
  EXPECT_EQ(reader_.log().closed, 1);
}

TEST_F(TermSearcherTest, AdvanceFindsTheFirstPostingAtOrAfter) {
  struct Case {
    const char* target;
    const char* want;  // null: none
    const char* then;  // the following Next, null: none
  };
  // Target "b" has no posting, so Advance lands on "c"; the Next after it is null because Advance
  // has already consumed "c". Target "d" lies past the last posting, and the searcher then stays
  // at the end.
  const std::vector<Case> cases = {
      {"", "a", "c"},      {"a", "a", "c"},         {"b", "c", nullptr},
      {"c", "c", nullptr}, {"d", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Each case needs a fresh searcher, since Advance leaves the previous one moved forward.
    auto s = Make("cat");
    auto got = s->Advance(ctx_, index::IndexInternalID(c.target));
    ASSERT_TRUE(got.ok());
    if (c.want == nullptr) {
      EXPECT_EQ(*got, nullptr);
    } else {
      ASSERT_NE(*got, nullptr);
      EXPECT_EQ((*got)->IndexInternalID.view(), c.want);
    }
    auto then = s->Next(ctx_);
    if (c.then == nullptr) {
      EXPECT_EQ(*then, nullptr);
    } else {
      ASSERT_NE(*then, nullptr);
      EXPECT_EQ((*then)->IndexInternalID.view(), c.then);
    }
    (void)s->Close();
  }
}

TEST_F(TermSearcherTest, AbsentTermMatchesNothingWithFullIdf) {
  auto s = Make("dog");
  EXPECT_EQ(s->Count(), 0u);
  // An absent term still opens, with zero postings, so the idf is 1 + ln(4 / (0 + 1)), about
  // 2.386.
  EXPECT_DOUBLE_EQ(s->scorer().idf(), 1 + std::log(4.0));
  EXPECT_EQ(*s->Next(ctx_), nullptr);
}

TEST_F(TermSearcherTest, FailuresAreReturned) {
  reader_.FailOpening("cat");
  auto open = NewTermSearcher(reader_, "cat", "body", 1.0, {});
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.status().message(), "fake postings cannot be opened");

  FakeIndexReader counting(4);
  counting.Add("body", "cat", {{"a"}});
  counting.FailDocCount(true);
  auto count = NewTermSearcher(counting, "cat", "body", 1.0, {});
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.status().message(), "fake doc count failed");
  // Here the postings open before the count fails, so equal totals show that the factory closed
  // what it had opened.
  EXPECT_EQ(counting.log().closed, counting.log().opened);  // reader closed

  FakeIndexReader broken(4);
  broken.Add("body", "cat", {{"a"}, {"b"}});
  // Index 1 is the second posting: the first Next still returns a match, and the error surfaces on
  // the second.
  broken.FailReadingAt("body", "cat", 1);
  broken.FailClosing(errors::New("close failed"));
  auto s = NewTermSearcher(broken, "cat", "body", 1.0, {});
  ASSERT_TRUE(s.ok());
  ASSERT_NE(*(*s)->Next(ctx_), nullptr);
  auto next = (*s)->Next(ctx_);
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.status().message(), "fake postings are unreadable");
  EXPECT_EQ((*s)->Close().message(), "close failed");
}

TEST_F(TermSearcherTest, StepsTakeOneRecordEachFromThePool) {
  auto s = Make("cat");
  // One record is enough for the whole walk only because the loop puts each match back before
  // asking for the next. The hook counts the times the pool had to make another.
  DocumentMatchPool pool(1, 1);
  int made = 0;
  pool.TooSmall = [&made](DocumentMatchPool&) {
    ++made;
    return std::make_unique<DocumentMatch>();
  };
  SearchContext ctx{&pool, nullptr, &reader_};
  while (true) {
    auto d = s->Next(ctx);
    ASSERT_TRUE(d.ok());
    if (*d == nullptr) break;
    pool.Put(*d);
  }
  EXPECT_EQ(made, 0);
}

TEST(MatchNoneSearcherTest, MatchesNothing) {
  FakeIndexReader reader(3);
  MatchNoneSearcher s(reader);
  // A pool built with no records will do, since neither step touches the context.
  DocumentMatchPool pool(0, 0);
  SearchContext ctx{&pool, nullptr, &reader};
  EXPECT_EQ(*s.Next(ctx), nullptr);
  EXPECT_EQ(*s.Advance(ctx, index::IndexInternalID("a")), nullptr);
  EXPECT_EQ(s.Count(), 0u);
  EXPECT_EQ(s.Weight(), 0);
  EXPECT_EQ(s.DocumentMatchPoolSize(), 0u);
  EXPECT_TRUE(s.Close().ok());
}

}  // namespace
}  // namespace trovix::search::searcher
