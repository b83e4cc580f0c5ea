#include "engine/search/collector/topn.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "engine/search/searcher/disjunction_searcher.h"
#include "engine/search/searcher/term_searcher.h"
#include "engine/search/testing/fake_index.h"

namespace trovix::search::collector {
namespace {

using testing::FakeIndexReader;

struct Scripted {
  std::string id;
  double score;
};

// Hands out a fixed list of matches, like a leaf searcher: one pooled
// record per step. Counts its calls, notes whether the pool ever ran dry,
// and can fail or run a callback at a given step.
class ScriptedSearcher final : public Searcher {
 public:
  explicit ScriptedSearcher(std::vector<Scripted> matches)
      : matches_(std::move(matches)) {}

  errors::Result<DocumentMatch*> Next(SearchContext& ctx) override {
    ++next_calls;
    if (on_step && on_step(next_calls)) {
      return errors::New("scripted searcher failed");
    }
    if (pos_ >= matches_.size()) return static_cast<DocumentMatch*>(nullptr);
    if (ctx.DocumentMatchPool->available() == 0) pool_ran_dry = true;
    DocumentMatch* d = ctx.DocumentMatchPool->Get();
    d->IndexInternalID.Assign(matches_[pos_].id);
    d->Score = matches_[pos_].score;
    ++pos_;
    return d;
  }
  errors::Result<DocumentMatch*> Advance(
      SearchContext&, const index::IndexInternalID&) override {
    return errors::New("not used");
  }
  errors::Status Close() override { return errors::Status(); }
  uint64_t Count() const override { return matches_.size(); }
  size_t DocumentMatchPoolSize() const override { return 1; }
  int Min() const override { return 0; }
  void SetQueryNorm(double) override {}
  size_t Size() const override { return 0; }
  double Weight() const override { return 1; }

  int next_calls = 0;
  bool pool_ran_dry = false;
  // Called at each Next with its 1-based number; true makes it fail.
  std::function<bool(int)> on_step;

 private:
  std::vector<Scripted> matches_;
  size_t pos_ = 0;
};

// The same scripted matches with its own NextAboveFloor: matches passed
// over take no record. Counts the matches consumed and the records handed
// out, and can run a callback as each match is consumed (1-based).
class ScriptedFloorSearcher final : public Searcher {
 public:
  explicit ScriptedFloorSearcher(std::vector<Scripted> matches)
      : matches_(std::move(matches)) {}

  errors::Result<DocumentMatch*> Next(SearchContext& ctx) override {
    uint64_t skipped = 0;
    return NextAboveFloor(ctx, 0, 0, &skipped);
  }
  errors::Result<DocumentMatch*> NextAboveFloor(SearchContext& ctx,
                                                double floor, uint64_t max_skip,
                                                uint64_t* skipped) override {
    uint64_t passed = 0;
    while (pos_ < matches_.size()) {
      ++consumed;
      if (on_match) on_match(consumed);
      const Scripted& m = matches_[pos_++];
      if (passed < max_skip && !(m.score > floor)) {
        ++passed;
        continue;
      }
      ++records;
      DocumentMatch* d = ctx.DocumentMatchPool->Get();
      d->IndexInternalID.Assign(m.id);
      d->Score = m.score;
      *skipped += passed;
      return d;
    }
    *skipped += passed;
    return static_cast<DocumentMatch*>(nullptr);
  }
  errors::Result<DocumentMatch*> Advance(
      SearchContext&, const index::IndexInternalID&) override {
    return errors::New("not used");
  }
  errors::Status Close() override { return errors::Status(); }
  uint64_t Count() const override { return matches_.size(); }
  size_t DocumentMatchPoolSize() const override { return 1; }
  int Min() const override { return 0; }
  void SetQueryNorm(double) override {}
  size_t Size() const override { return 0; }
  double Weight() const override { return 1; }

  int consumed = 0;
  int records = 0;
  std::function<void(int)> on_match;

 private:
  std::vector<Scripted> matches_;
  size_t pos_ = 0;
};

std::vector<std::string> Ids(const DocumentMatchCollection& hits) {
  std::vector<std::string> out;
  for (const DocumentMatch* d : hits) out.push_back(d->ID);
  return out;
}

std::string Id(int i) {
  char buf[16];
  snprintf(buf, sizeof buf, "doc%05d", i);
  return buf;
}

// The collector against a model: sort every match by score, best first,
// ties in arrival order, then take the window after `skip`. Sizes on both
// sides of the store threshold and of the match count.
TEST(TopNCollectorTest, MatchesSortThenWindowModel) {
  std::mt19937 rng(7);
  FakeIndexReader reader(0);
  for (int round = 0; round < 400; ++round) {
    const int n = rng() % 60;
    const int size = rng() % 22;
    const int skip = rng() % 12;
    SCOPED_TRACE(::testing::Message()
                 << "n=" << n << " size=" << size << " skip=" << skip);
    std::vector<Scripted> matches;
    for (int i = 0; i < n; ++i) {
      // Few distinct scores, so ties are common; some zero or negative.
      matches.push_back({Id(i), double(int(rng() % 7) - 1) / 2});
    }
    std::vector<size_t> order(n);
    for (int i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return matches[a].score > matches[b].score;
    });
    std::vector<std::string> want;
    for (int k = skip; k < std::min(n, skip + size); ++k) {
      want.push_back(matches[order[k]].id);
    }
    double want_max = 0;
    for (const Scripted& m : matches) want_max = std::max(want_max, m.score);

    ScriptedSearcher searcher(matches);
    TopNCollector c(size, skip, SortOrder::ByScoreDescending());
    ASSERT_TRUE(c.Collect(*context::Background(), searcher, reader).ok());
    EXPECT_EQ(Ids(c.Results()), want);
    EXPECT_EQ(c.Total(), uint64_t(n));
    EXPECT_EQ(c.MaxScore(), want_max);
    EXPECT_FALSE(searcher.pool_ran_dry);
    for (const DocumentMatch* d : c.Results()) {
      EXPECT_EQ(d->Sort, std::vector<std::string>{"_score"});
      ASSERT_GE(d->HitNumber, 1u);
      EXPECT_EQ(d->ID, matches[d->HitNumber - 1].id);
    }
  }
}

// A searcher that passes over matches below the collector's floor gives the
// same hits (ids, scores, hit numbers, order), total and maximum score as
// one that hands out every match, for both stores and both score orders,
// with ties, negative and NaN scores; under [score descending] it is asked
// to pass over matches and takes fewer records than there are matches.
TEST(TopNCollectorTest, PassingOverMatchesBelowTheFloorChangesNothing) {
  std::mt19937 rng(11);
  FakeIndexReader reader(0);
  for (int round = 0; round < 300; ++round) {
    const int n = rng() % 3000;
    const int size = 1 + rng() % 20;
    const int skip = rng() % 3;
    const bool descending = rng() % 4 != 0;
    SCOPED_TRACE(::testing::Message()
                 << "n=" << n << " size=" << size << " skip=" << skip
                 << " descending=" << descending);
    // A NaN pushed out of the store becomes a floor that bounds nothing.
    const bool with_nan = rng() % 2 == 0;
    std::vector<Scripted> matches;
    for (int i = 0; i < n; ++i) {
      double score = double(int(rng() % 40) - 3) / 4;
      if (with_nan && rng() % 50 == 0) score = std::nan("");
      matches.push_back({Id(i), score});
    }
    SortOrder order = SortOrder::ByScoreDescending();
    if (!descending) order.Reverse();
    ScriptedSearcher plain(matches);
    ScriptedFloorSearcher floor(matches);
    TopNCollector want(size, skip, order.Copy());
    TopNCollector got(size, skip, order.Copy());
    ASSERT_TRUE(want.Collect(*context::Background(), plain, reader).ok());
    ASSERT_TRUE(got.Collect(*context::Background(), floor, reader).ok());
    EXPECT_EQ(got.Total(), want.Total());
    EXPECT_EQ(std::bit_cast<uint64_t>(got.MaxScore()),
              std::bit_cast<uint64_t>(want.MaxScore()));
    ASSERT_EQ(got.Results().size(), want.Results().size());
    for (size_t i = 0; i < want.Results().size(); ++i) {
      const DocumentMatch& g = *got.Results()[i];
      const DocumentMatch& w = *want.Results()[i];
      EXPECT_EQ(g.ID, w.ID);
      EXPECT_EQ(g.HitNumber, w.HitNumber);
      EXPECT_EQ(std::bit_cast<uint64_t>(g.Score),
                std::bit_cast<uint64_t>(w.Score));
      EXPECT_EQ(g.Sort, w.Sort);
    }
    EXPECT_EQ(floor.consumed, n);
    if (descending && !with_nan && n > 2000) {
      EXPECT_LT(floor.records, n / 2);
    }
    if (!descending) {
      EXPECT_EQ(floor.records, n);
    }
  }
}

TEST(TopNCollectorTest, BackingSizeIsCapped) {
  struct Case {
    int size, skip;
    size_t want;
  };
  for (const Case& c : std::vector<Case>{
           {10, 0, 11}, {0, 0, 1}, {600, 400, 1001}, {5000, 20, 1001}}) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(TopNCollector(c.size, c.skip, SortOrder::ByScoreDescending())
                  .BackingSize(),
              c.want);
  }
}

TEST(TopNCollectorTest, NoMatches) {
  FakeIndexReader reader(0);
  ScriptedSearcher searcher({});
  TopNCollector c(10, 0, SortOrder::ByScoreDescending());
  ASSERT_TRUE(c.Collect(*context::Background(), searcher, reader).ok());
  EXPECT_TRUE(c.Results().empty());
  EXPECT_EQ(c.Total(), 0u);
  EXPECT_EQ(c.MaxScore(), 0);
  EXPECT_FALSE(c.FacetResults().has_value());
}

TEST(TopNCollectorTest, AlreadyCancelledContextGivesItsReasonAndNoResults) {
  FakeIndexReader reader(0);
  ScriptedSearcher searcher({{"a", 1}, {"b", 2}});
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel(errors::New("user went away"));
  TopNCollector c(10, 0, SortOrder::ByScoreDescending());
  errors::Status err = c.Collect(*ctx, searcher, reader);
  EXPECT_EQ(err.message(), "user went away");
  EXPECT_TRUE(c.Results().empty());
  EXPECT_EQ(searcher.next_calls, 0);
}

// Cancelled while the searcher produces its 1500th match: the collector
// notices at its next poll, after 2048 matches, and stops at once.
TEST(TopNCollectorTest, CancellationIsPolledEvery1024Matches) {
  FakeIndexReader reader(0);
  std::vector<Scripted> matches;
  for (int i = 0; i < 5000; ++i) matches.push_back({Id(i), 1.0});
  ScriptedSearcher searcher(matches);
  // The lambda captures the cancel function: no structured binding.
  auto made = context::WithCancel(context::Background());
  const context::ContextPtr& ctx = made.first;
  const context::CancelFunc& cancel = made.second;
  searcher.on_step = [&cancel](int step) {
    if (step == 1500) cancel(errors::Status());
    return false;
  };
  TopNCollector c(10, 0, SortOrder::ByScoreDescending());
  EXPECT_EQ(c.Collect(*ctx, searcher, reader).message(), "context canceled");
  EXPECT_EQ(c.Total(), 2048u);
  EXPECT_EQ(searcher.next_calls, 2049);
  EXPECT_TRUE(c.Results().empty());
}

// The same with a searcher that passes over matches below the floor (all
// but the first ten here): it is never let past a poll, so the collector
// still notices after 2048 matches.
TEST(TopNCollectorTest, CancellationIsPolledEvery1024MatchesWhenPassingOver) {
  FakeIndexReader reader(0);
  std::vector<Scripted> matches;
  for (int i = 0; i < 5000; ++i) matches.push_back({Id(i), 5000.0 - i});
  ScriptedFloorSearcher searcher(matches);
  auto made = context::WithCancel(context::Background());
  const context::ContextPtr& ctx = made.first;
  const context::CancelFunc& cancel = made.second;
  searcher.on_match = [&cancel](int match) {
    if (match == 1500) cancel(errors::Status());
  };
  TopNCollector c(10, 0, SortOrder::ByScoreDescending());
  EXPECT_EQ(c.Collect(*ctx, searcher, reader).message(), "context canceled");
  EXPECT_EQ(c.Total(), 2048u);
  EXPECT_EQ(searcher.consumed, 2049);
  EXPECT_LT(searcher.records, 20);
  EXPECT_TRUE(c.Results().empty());
}

TEST(TopNCollectorTest, FailuresStopTheRunWithoutResults) {
  std::vector<Scripted> matches = {{"a", 1}, {"b", 3}, {"c", 2}};
  {
    SCOPED_TRACE("searcher fails");
    FakeIndexReader reader(0);
    ScriptedSearcher searcher(matches);
    searcher.on_step = [](int step) { return step == 3; };
    TopNCollector c(10, 0, SortOrder::ByScoreDescending());
    EXPECT_EQ(c.Collect(*context::Background(), searcher, reader).message(),
              "scripted searcher failed");
    EXPECT_TRUE(c.Results().empty());
    EXPECT_EQ(c.Total(), 2u);
  }
  {
    SCOPED_TRACE("external id fails while finalising");
    FakeIndexReader reader(0);
    reader.FailExternalID("c");
    ScriptedSearcher searcher(matches);
    TopNCollector c(10, 0, SortOrder::ByScoreDescending());
    EXPECT_EQ(c.Collect(*context::Background(), searcher, reader).message(),
              "fake external id failed");
    EXPECT_TRUE(c.Results().empty());
  }
  {
    SCOPED_TRACE("a second run is refused");
    FakeIndexReader reader(0);
    ScriptedSearcher searcher(matches);
    TopNCollector c(10, 0, SortOrder::ByScoreDescending());
    ASSERT_TRUE(c.Collect(*context::Background(), searcher, reader).ok());
    EXPECT_FALSE(c.Collect(*context::Background(), searcher, reader).ok());
    EXPECT_EQ(Ids(c.Results()), (std::vector<std::string>{"b", "c", "a"}));
  }
}

TEST(TopNCollectorTest, HandlerMakerFromTheContext) {
  FakeIndexReader reader(0);
  std::vector<Scripted> matches = {{"a", 1}, {"b", 3}};
  std::vector<std::string> seen;
  bool flushed = false;
  MakeDocumentMatchHandler maker =
      [&](SearchContext& sctx) -> errors::Result<MadeDocumentMatchHandler> {
    MadeDocumentMatchHandler made;
    made.LoadID = true;
    made.Handler = [&, pool = sctx.DocumentMatchPool](DocumentMatch* d) {
      if (d == nullptr) {
        flushed = true;
        return errors::Status();
      }
      seen.push_back(d->ID);  // loaded before the handler sees it
      pool->Put(d);
      return errors::Status();
    };
    return made;
  };
  context::ContextPtr ctx = context::WithValue(
      context::Background(), MakeDocumentMatchHandlerKey, maker);
  ScriptedSearcher searcher(matches);
  TopNCollector c(10, 0, SortOrder::ByScoreDescending());
  ASSERT_TRUE(c.Collect(*ctx, searcher, reader).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(flushed);
  EXPECT_TRUE(c.Results().empty());  // the own handler was replaced
  EXPECT_EQ(c.Total(), 2u);

  MakeDocumentMatchHandler failing =
      [](SearchContext&) -> errors::Result<MadeDocumentMatchHandler> {
    return errors::New("no handler today");
  };
  ScriptedSearcher untouched(matches);
  TopNCollector c2(10, 0, SortOrder::ByScoreDescending());
  EXPECT_EQ(
      c2.Collect(*context::WithValue(context::Background(),
                                     MakeDocumentMatchHandlerKey, failing),
                 untouched, reader)
          .message(),
      "no handler today");
  EXPECT_EQ(untouched.next_calls, 0);
}

TEST(TopNCollectorTest, FlushFailureTakesPrecedence) {
  FakeIndexReader reader(0);
  MakeDocumentMatchHandler maker =
      [](SearchContext&) -> errors::Result<MadeDocumentMatchHandler> {
    MadeDocumentMatchHandler made;
    made.Handler = [](DocumentMatch* d) {
      return d ? errors::New("handler failed") : errors::New("flush failed");
    };
    return made;
  };
  ScriptedSearcher searcher({{"a", 1}});
  TopNCollector c(10, 0, SortOrder::ByScoreDescending());
  EXPECT_EQ(c.Collect(*context::WithValue(context::Background(),
                                          MakeDocumentMatchHandlerKey, maker),
                      searcher, reader)
                .message(),
            "flush failed");
}

TEST(TopNCollectorTest, SearchAfterKeepsOnlyLowerRankedHits) {
  FakeIndexReader reader(0);
  ScriptedSearcher searcher({{"a", 1}, {"b", 3}, {"c", 2.5}, {"d", 2}});
  auto c = NewTopNCollectorAfter(10, SortOrder::ByScoreDescending(), {"2.5"});
  ASSERT_TRUE(c->Collect(*context::Background(), searcher, reader).ok());
  EXPECT_EQ(Ids(c->Results()), (std::vector<std::string>{"d", "a"}));
  EXPECT_EQ(c->Total(), 4u);
}

// Real term searchers under a disjunction over a fake index: 25 matching
// documents, ten returned best first, the total counting all.
TEST(TopNCollectorTest, OverADisjunctionOfTermSearchers) {
  FakeIndexReader reader(40);
  std::vector<testing::FakePosting> x, y;
  for (int i = 0; i < 25; ++i) {
    x.push_back({Id(i), uint64_t(1 + i % 4), 1.0});
    if (i % 5 == 0) y.push_back({Id(i), 1, 1.0});
  }
  reader.Add("_all", "x", x);
  reader.Add("_all", "y", y);
  std::vector<SearcherPtr> children;
  for (const char* t : {"x", "y"}) {
    children.push_back(
        searcher::NewTermSearcher(reader, t, "_all", 1.0, {}).value());
  }
  auto root =
      searcher::NewDisjunctionSearcher(reader, std::move(children), 1, {});
  ASSERT_TRUE(root.ok());
  TopNCollector c(10, 0, SortOrder::ByScoreDescending());
  ASSERT_TRUE(c.Collect(*context::Background(), **root, reader).ok());
  ASSERT_EQ(c.Results().size(), 10u);
  EXPECT_EQ(c.Total(), 25u);
  EXPECT_EQ(c.MaxScore(), c.Results()[0]->Score);
  for (size_t i = 1; i < c.Results().size(); ++i) {
    const DocumentMatch* a = c.Results()[i - 1];
    const DocumentMatch* b = c.Results()[i];
    EXPECT_TRUE(a->Score > b->Score || (a->Score == b->Score && a->ID < b->ID));
  }
  // Documents in both terms with the top frequency rank first.
  EXPECT_EQ(c.Results()[0]->ID, Id(15));
  EXPECT_TRUE((*root)->Close().ok());
}

}  // namespace
}  // namespace trovix::search::collector
