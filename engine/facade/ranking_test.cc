// Match-query rankings over a real index compared, to the last bit, with a
// brute-force model of TF-IDF scoring computed from the index's postings.
//
// The model works document by document from the raw postings (id, freq,
// norm) and the dictionary counts, with the same order of floating-point
// operations the engine is defined to use: children of a list disjunction
// taken by descending document frequency (ties in query order), weights
// summed in that order, each term score (norm × tf) × idf, then × the query
// weight, the children's scores summed in child order and multiplied by the
// coordination factor. Any change in the search code that alters a score's
// bits, the order of hits, the total or the maximum score fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/analysis/analyzer.h"
#include "engine/analysis/token.h"
#include "engine/context/context.h"
#include "engine/facade/index.h"
#include "engine/index/index.h"
#include "engine/mapping/index_mapping.h"
#include "engine/search/collector/topn.h"
#include "engine/search/query/match_query.h"
#include "engine/search/searcher/disjunction_searcher.h"

namespace trovix::search {
namespace {

struct Posting {
  uint64_t freq;
  double norm;
};

// One ranked hit.
struct Hit {
  std::string id;
  double score;
};

struct Ranking {
  std::vector<Hit> hits;  // the returned window, best first
  uint64_t total = 0;
  double max_score = 0;
};

// Word i of a small vocabulary; low indexes are drawn far more often, so
// document frequencies differ and some are equal.
std::string Word(int i) { return "w" + std::to_string(i); }

class RankingTest : public ::testing::Test {
 protected:
  static constexpr int kDocs = 600;
  static constexpr int kVocabulary = 40;

  void SetUp() override {
    mapping_ = mapping::NewIndexMapping();
    auto created = NewMemOnly(mapping_);
    ASSERT_TRUE(created.ok()) << created.status().message();
    index_ = std::move(*created);
    // A fixed pseudo-random corpus. Keys are scrambled so that internal-id
    // order differs from insertion order. A few documents repeat one word
    // more than 64 times (frequencies past the square-root table), and
    // document lengths vary from 1 to 40 words (many distinct norms).
    uint64_t state = 12345;
    auto next = [&state] {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      return static_cast<uint32_t>(state >> 33);
    };
    for (int d = 0; d < kDocs; ++d) {
      int words = 1 + static_cast<int>(next() % 40);
      std::string text;
      for (int w = 0; w < words; ++w) {
        // Product of two uniforms: skewed toward small indexes.
        uint32_t a = next() % kVocabulary, b = next() % kVocabulary;
        text += Word(static_cast<int>(a * b / kVocabulary)) + " ";
      }
      if (d % 97 == 5) {
        for (int r = 0; r < 70 + d % 3; ++r) text += Word(d % 7) + " ";
      }
      char key[16];
      snprintf(key, sizeof key, "%08x",
               static_cast<unsigned>((d * 2654435761u) ^ 0x5bd1e995u));
      errors::Status err =
          index_->IndexDocument(key, nlohmann::json(text + "The END"));
      ASSERT_TRUE(err.ok()) << err.message();
    }
  }

  // The engine's answer: a match query collected by the top-N collector.
  Ranking Engine(const std::string& text, int size, int skip) {
    Ranking r;
    auto reader = (*index_->Advanced())->Reader();
    EXPECT_TRUE(reader.ok());
    auto q = query::NewMatchQuery(text);
    auto searcher = q->Searcher(**reader, *mapping_, {});
    EXPECT_TRUE(searcher.ok()) << searcher.status().message();
    collector::TopNCollector c(size, skip, SortOrder::ByScoreDescending());
    errors::Status err =
        c.Collect(*context::Background(), **searcher, **reader);
    EXPECT_TRUE(err.ok()) << err.message();
    for (const DocumentMatch* d : c.Results())
      r.hits.push_back({d->ID, d->Score});
    r.total = c.Total();
    r.max_score = c.MaxScore();
    EXPECT_TRUE((*searcher)->Close().ok());
    EXPECT_TRUE((*reader)->Close().ok());
    return r;
  }

  // The model's answer for a list disjunction (at most ten terms).
  Ranking Model(const std::string& text, int size, int skip) {
    std::vector<std::string> terms;
    analysis::TokenStream tokens =
        mapping_->AnalyzerNamed("standard")->AnalyzeCopy(text);
    for (const analysis::Token* t : tokens) terms.emplace_back(t->text());
    Ranking r;
    if (terms.empty()) return r;

    auto reader = (*index_->Advanced())->Reader();
    EXPECT_TRUE(reader.ok());
    const double n_docs = static_cast<double>(*(*reader)->DocCount());
    struct Child {
      uint64_t count;
      double idf, query_weight;
      std::map<std::string, Posting> postings;
    };
    std::vector<Child> children;
    for (const std::string& term : terms) {
      auto tfr = (*reader)->TermFieldReader(term, "_all", true, true, false);
      EXPECT_TRUE(tfr.ok());
      Child c;
      c.count = (*tfr)->Count();
      c.idf = 1.0 + std::log(n_docs / static_cast<double>(c.count + 1));
      index::TermFieldDoc tfd;
      for (;;) {
        tfd.Reset();
        auto p = (*tfr)->Next(&tfd);
        EXPECT_TRUE(p.ok());
        if (*p == nullptr) break;
        c.postings[std::string((*p)->ID.view())] = {(*p)->Freq, (*p)->Norm};
      }
      EXPECT_TRUE((*tfr)->Close().ok());
      children.push_back(std::move(c));
    }
    EXPECT_TRUE((*reader)->Close().ok());

    std::stable_sort(
        children.begin(), children.end(),
        [](const Child& a, const Child& b) { return a.count > b.count; });
    double weights = 0.0;
    for (const Child& c : children) weights += (1.0 * c.idf) * (1.0 * c.idf);
    const double query_norm = 1.0 / std::sqrt(weights);
    for (Child& c : children) c.query_weight = query_norm * (1.0 * c.idf);

    std::map<std::string, bool> docs;  // every matched id, in id order
    for (const Child& c : children) {
      for (const auto& [id, p] : c.postings) docs[id] = true;
    }
    std::vector<Hit> all;
    for (const auto& [id, unused] : docs) {
      double sum = 0.0;
      int matched = 0;
      for (const Child& c : children) {
        auto it = c.postings.find(id);
        if (it == c.postings.end()) continue;
        double tf = std::sqrt(static_cast<double>(it->second.freq));
        double s = (it->second.norm * tf) * c.idf;
        if (c.query_weight != 1.0) s = c.query_weight * s;
        sum += s;
        ++matched;
      }
      double score = sum * (static_cast<double>(matched) /
                            static_cast<double>(children.size()));
      all.push_back({id, score});
      r.max_score = std::max(r.max_score, score);
    }
    r.total = all.size();
    // Higher score first; ties in id order (the order of arrival).
    std::stable_sort(all.begin(), all.end(), [](const Hit& a, const Hit& b) {
      return a.score > b.score;
    });
    for (size_t i = skip;
         i < all.size() && i < static_cast<size_t>(skip + size); ++i) {
      r.hits.push_back(all[i]);
    }
    return r;
  }

  std::shared_ptr<mapping::IndexMappingImpl> mapping_;
  std::unique_ptr<Index> index_;
};

// Scores from first principles, not from the postings: a document that is
// one term repeated 200 times scores as a document of that term alone, since
// its norm 1/sqrt(200) cancels sqrt(200), the root of its frequency. A
// frequency stored wrongly (such as one byte of it) breaks the equality.
TEST(RepeatedTermScoreTest, TwoHundredRepeatsScoreAsOneOccurrenceAlone) {
  std::shared_ptr<mapping::IndexMappingImpl> mapping =
      mapping::NewIndexMapping();
  auto created = NewMemOnly(mapping);
  ASSERT_TRUE(created.ok()) << created.status().message();
  std::unique_ptr<Index> index = std::move(*created);
  std::string repeated;
  for (int i = 0; i < 200; ++i) repeated += "fig ";
  const std::pair<const char*, std::string> docs[] = {
      {"rep", repeated}, {"one", "fig"}, {"a1", "apple"}, {"a2", "apple pear"}};
  for (const auto& [id, text] : docs) {
    errors::Status err = index->IndexDocument(id, nlohmann::json(text));
    ASSERT_TRUE(err.ok()) << err.message();
  }
  auto reader = (*index->Advanced())->Reader();
  ASSERT_TRUE(reader.ok());
  auto q = query::NewMatchQuery("fig");
  auto searcher = q->Searcher(**reader, *mapping, {});
  ASSERT_TRUE(searcher.ok()) << searcher.status().message();
  collector::TopNCollector c(10, 0, SortOrder::ByScoreDescending());
  ASSERT_TRUE(c.Collect(*context::Background(), **searcher, **reader).ok());
  std::map<std::string, double> scores;
  for (const DocumentMatch* d : c.Results()) scores[d->ID] = d->Score;
  EXPECT_TRUE((*searcher)->Close().ok());
  EXPECT_TRUE((*reader)->Close().ok());

  // idf = 1 + ln(N / (df + 1)); one term, so no query weight.
  const double idf = 1.0 + std::log(4.0 / 3.0);
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_NEAR(scores["one"], idf, 1e-12);
  // The norm is kept as a 32-bit float.
  EXPECT_NEAR(scores["rep"], idf, idf * 1e-6);
}

TEST_F(RankingTest, ListDisjunctionMatchesTheModelExactly) {
  struct Case {
    const char* name;
    std::string text;
    int size, skip;
  };
  const std::vector<Case> cases = {
      {"one frequent word", "w0", 10, 0},
      {"one rare word", Word(30), 10, 0},
      {"two words", "w1 w5", 10, 0},
      {"three words", "w0 w2 w9", 10, 0},
      {"three words, heap store", "w0 w2 w9", 40, 0},
      {"three words, skipped window", "w0 w2 w9", 10, 7},
      {"four words, mixed frequencies", "w3 w17 w1 w26", 10, 0},
      {"repeated word", "w4 w4 w11", 10, 0},
      {"absent word weighs in", "w2 zebra w6", 10, 0},
      {"case and stop words", "The W1 and w8", 10, 0},
      {"high frequencies", "w0 w1 w2 w3 w4 w5 w6", 20, 0},
      {"ten words", "w0 w1 w2 w3 w4 w5 w6 w7 w8 w9", 15, 0},
      {"nothing to find", "zebra yak", 10, 0},
      {"only stop words", "the of and", 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ranking want = Model(c.text, c.size, c.skip);
    Ranking got = Engine(c.text, c.size, c.skip);
    EXPECT_EQ(got.total, want.total);
    EXPECT_EQ(got.max_score, want.max_score);
    ASSERT_EQ(got.hits.size(), want.hits.size());
    for (size_t i = 0; i < want.hits.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got.hits[i].id, want.hits[i].id);
      EXPECT_EQ(got.hits[i].score, want.hits[i].score);  // bit for bit
    }
  }
}

// More than ten words: the heap disjunction sums the children's scores in an
// order of its own, so scores agree with the model up to rounding, and the
// total and the set of hits exactly.
TEST_F(RankingTest, HeapDisjunctionAgreesWithTheModel) {
  std::string text;
  for (int i = 0; i < 14; ++i) text += Word(i * 2) + " ";
  Ranking want = Model(text, kDocs, 0);
  Ranking got = Engine(text, kDocs, 0);
  ASSERT_GT(want.total, 100u);
  EXPECT_EQ(got.total, want.total);
  EXPECT_NEAR(got.max_score, want.max_score, 1e-12 * want.max_score);
  ASSERT_EQ(got.hits.size(), want.hits.size());
  std::map<std::string, double> want_scores;
  for (const Hit& h : want.hits) want_scores[h.id] = h.score;
  for (size_t i = 0; i < got.hits.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(want_scores.count(got.hits[i].id), 1u);
    double w = want_scores[got.hits[i].id];
    EXPECT_NEAR(got.hits[i].score, w, 1e-12 * w);
    if (i > 0) {
      EXPECT_GE(got.hits[i - 1].score, got.hits[i].score);
    }
  }
}

}  // namespace
}  // namespace trovix::search
