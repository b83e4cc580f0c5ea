// Queries, searchers and the collector over a real in-memory index built
// through the engine's facade, with the standard analyzer.
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/context/context.h"
#include "engine/facade/index.h"
#include "engine/index/index.h"
#include "engine/mapping/index_mapping.h"
#include "engine/search/collector/topn.h"
#include "engine/search/query/match_query.h"
#include "engine/search/searcher/disjunction_searcher.h"

namespace trovix::search {
namespace {

class RealIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mapping_ = mapping::NewIndexMapping();
    auto created = NewMemOnly(mapping_);
    ASSERT_TRUE(created.ok()) << created.status().message();
    index_ = std::move(*created);
  }

  void Add(const std::string& id, const std::string& text) {
    errors::Status err = index_->IndexDocument(id, nlohmann::json(text));
    ASSERT_TRUE(err.ok()) << err.message();
  }

  struct Run {
    std::vector<std::string> ids;
    std::vector<double> scores;
    uint64_t total = 0;
    double max_score = 0;
  };

  // Runs `text` as a match query through our own collector over a fresh
  // reader snapshot. `locations` receives each hit's Locations.
  Run Search(const std::string& text, int size = 10,
             SearcherOptions options = {},
             std::vector<FieldTermLocationMap>* locations = nullptr) {
    Run run;
    auto inner = index_->Advanced();
    EXPECT_TRUE(inner.ok());
    auto reader = (*inner)->Reader();
    EXPECT_TRUE(reader.ok());
    auto q = query::NewMatchQuery(text);
    auto searcher = q->Searcher(**reader, *mapping_, options);
    EXPECT_TRUE(searcher.ok()) << searcher.status().message();
    collector::TopNCollector c(size, 0, SortOrder::ByScoreDescending());
    errors::Status err =
        c.Collect(*context::Background(), **searcher, **reader);
    EXPECT_TRUE(err.ok()) << err.message();
    for (const DocumentMatch* d : c.Results()) {
      run.ids.push_back(d->ID);
      run.scores.push_back(d->Score);
      if (locations) locations->push_back(d->Locations);
      EXPECT_EQ(d->Sort, std::vector<std::string>{"_score"});
      EXPECT_GE(d->HitNumber, 1u);
      EXPECT_EQ(d->ID, d->IndexInternalID.view());
    }
    run.total = c.Total();
    run.max_score = c.MaxScore();
    EXPECT_TRUE((*searcher)->Close().ok());
    EXPECT_TRUE((*reader)->Close().ok());
    return run;
  }

  std::shared_ptr<mapping::IndexMappingImpl> mapping_;
  std::unique_ptr<Index> index_;
};

// The index stores each field's norm 1 / √(tokens) at single precision.
double Norm(int tokens) {
  return static_cast<float>(1 / std::sqrt(static_cast<double>(tokens)));
}

// Three documents: "cat" in two (idf 1 + ln(3/3) = 1), "dog" in two.
TEST_F(RealIndexTest, HandComputedScores) {
  Add("k1", "The cat, the cat and a dog");  // cat ×2, dog: 3 terms
  Add("k2", "cat bird");                    // 2 terms
  Add("k3", "Dog");                         // 1 term

  // One word: the query weight idf / √(idf²) is 1.
  Run cat = Search("Cat");
  ASSERT_EQ(cat.ids, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(cat.total, 2u);
  EXPECT_NEAR(cat.scores[0], Norm(3) * std::sqrt(2.0), 1e-12);
  EXPECT_NEAR(cat.scores[1], Norm(2), 1e-12);

  // A word no document holds still weighs in the norm (idf 1 + ln 3) and
  // counts for coordination: 1 of 2.
  Run with_absent = Search("cat zebra");
  double idf_zebra = 1 + std::log(3.0);
  double qnorm = 1 / std::sqrt(1 + idf_zebra * idf_zebra);
  ASSERT_EQ(with_absent.ids, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_NEAR(with_absent.scores[0], Norm(3) * std::sqrt(2.0) * qnorm / 2,
              1e-12);

  Run both = Search("cat dog");
  double w = 1 / std::sqrt(2.0);
  ASSERT_EQ(both.ids, (std::vector<std::string>{"k1", "k3", "k2"}));
  EXPECT_EQ(both.total, 3u);
  EXPECT_NEAR(both.scores[0], (Norm(3) * std::sqrt(2.0) * w + Norm(3) * w),
              1e-12);
  EXPECT_NEAR(both.scores[1], Norm(1) * w / 2, 1e-12);
  EXPECT_NEAR(both.scores[2], Norm(2) * w / 2, 1e-12);
  EXPECT_EQ(both.max_score, both.scores[0]);
}

// With term vectors asked for, each hit's locations gather every matched
// term of every child, by field and term, in position order.
TEST_F(RealIndexTest, TermLocationsOfEveryMatchedTerm) {
  Add("k1", "Cats chase the dog, the dog chases cats");
  SearcherOptions options;
  options.IncludeTermVectors = true;
  std::vector<FieldTermLocationMap> locations;
  Run r = Search("dog cats", 10, options, &locations);
  ASSERT_EQ(r.ids, std::vector<std::string>{"k1"});
  ASSERT_EQ(locations.size(), 1u);
  ASSERT_EQ(locations[0].size(), 1u) << "one field";
  const TermLocationMap& terms = locations[0].begin()->second;
  ASSERT_EQ(terms.size(), 2u);
  // Positions count tokens from 1, stop words included; offsets are bytes.
  EXPECT_EQ(terms.at("dog"), (Locations{{4, 15, 18, {}}, {6, 24, 27, {}}}));
  EXPECT_EQ(terms.at("cats"), (Locations{{1, 0, 4, {}}, {8, 35, 39, {}}}));

  Run plain = Search("dog cats");  // the same scores either way
  EXPECT_EQ(plain.scores, r.scores);
}

TEST_F(RealIndexTest, NoTermsAndUnknownTermsFindNothing) {
  Add("k1", "a quote about cats");
  for (const char* text : {"", "the of and", "zebra"}) {
    SCOPED_TRACE(text);
    Run r = Search(text);
    EXPECT_TRUE(r.ids.empty());
    EXPECT_EQ(r.total, 0u);
    EXPECT_EQ(r.max_score, 0);
  }
}

// More than ten words take the heap variant; its hits and scores match the
// list variant's on the same index.
TEST_F(RealIndexTest, LongQueriesAgreeAcrossVariants) {
  const std::vector<std::string> words = {
      "alpha", "bravo", "charlie", "delta",  "echo", "foxtrot",
      "golf",  "hotel", "india",   "juliet", "kilo", "lima"};
  for (int d = 0; d < 40; ++d) {
    std::string text;
    for (size_t w = 0; w < words.size(); ++w) {
      if ((d * 7 + w * 3) % 5 < 2)
        text += words[w] + " " + words[(w + d) % 12] + " ";
    }
    Add("doc" + std::to_string(100 + d), text + "end");
  }
  std::string query;
  for (const std::string& w : words) query += w + " ";
  Run heap = Search(query, 40);
  SearcherOptions slice_options;
  slice_options.DisjunctionHeapTakeover = 100;
  Run slice = Search(query, 40, slice_options);
  ASSERT_EQ(heap.total, slice.total);
  ASSERT_EQ(heap.ids.size(), slice.ids.size());
  for (size_t i = 0; i < heap.ids.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(heap.scores[i], slice.scores[i], 1e-12);
  }
  // Equal scores may swap only among themselves; the sets agree.
  std::vector<std::string> a = heap.ids, b = slice.ids;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
  EXPECT_GT(heap.total, 10u);
}

// Searches share the index, the mapping and the analyzer, each with its own
// reader, pool, searchers and collector: concurrent runs agree with a lone
// one.
TEST_F(RealIndexTest, ConcurrentSearchesAgree) {
  for (int d = 0; d < 200; ++d) {
    Add("q" + std::to_string(d), "word" + std::to_string(d % 7) + " word" +
                                     std::to_string(d % 11) + " common");
  }
  const std::vector<std::string> queries = {"word1 word2", "common word3",
                                            "word10", "word6 word5 word4"};
  std::vector<Run> want;
  for (const std::string& q : queries) want.push_back(Search(q));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        size_t k = (t + round) % queries.size();
        Run got = Search(queries[k]);
        if (got.ids != want[k].ids || got.scores != want[k].scores ||
            got.total != want[k].total) {
          ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace trovix::search
