#include "engine/search/query/prefix_query.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/analysis/analyzer/fr/fr.h"
#include "engine/analysis/analyzer/standard/standard.h"
#include "engine/analysis/datetime/optional/optional.h"
#include "engine/mapping/index_mapping.h"
#include "engine/search/document_match_pool.h"
#include "engine/search/query/as_you_type_query.h"
#include "engine/search/searcher/match_none_searcher.h"
#include "engine/search/searcher/term_searcher.h"
#include "engine/search/testing/fake_index.h"

namespace trovix::search::query {
namespace {

using testing::FakeIndexReader;
using testing::FakePosting;

struct Hit {
  std::string id;
  double score;
  ExplanationPtr expl;
};

// Every hit a searcher yields through Next, in order.
std::vector<Hit> Hits(Searcher& s, index::IndexReader& reader) {
  DocumentMatchPool pool(s.DocumentMatchPoolSize(), 1);
  SearchContext ctx{&pool, nullptr, &reader};
  std::vector<Hit> out;
  for (;;) {
    auto d = s.Next(ctx);
    EXPECT_TRUE(d.ok()) << d.status().message();
    if (!d.ok() || *d == nullptr) break;
    out.push_back(
        {std::string((*d)->IndexInternalID.view()), (*d)->Score, (*d)->Expl});
    pool.Put(*d);
  }
  return out;
}

std::vector<std::string> Ids(const std::vector<Hit>& hits) {
  std::vector<std::string> ids;
  for (const Hit& h : hits) ids.push_back(h.id);
  return ids;
}

class PrefixQueryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    analysis::analyzer::standard::RegisterStandardAnalyzer();
    analysis::analyzer::fr::RegisterFrenchAnalyzers();
    analysis::datetime::optional::RegisterDateTimeParsers();
  }

  PrefixQueryTest() : reader_(20) {
    // "caf" itself is a term of two documents; "cafe" and "cafes" are
    // rarer, so a plain idf would rank them above it.
    reader_.Add("_all", "caf", {{"d1"}, {"d9"}});
    reader_.Add("_all", "cafe", {{"d2"}, {"d9"}});
    reader_.Add("_all", "cafes", {{"d3"}});
    reader_.Add("_all", "cafeine", {{"d4"}, {"d5"}, {"d6"}});
    reader_.Add("_all", "cage", {{"d7"}});
    reader_.Add("_all", "ca", {});  // a term no document holds any more
    reader_.Add("title", "cafard", {{"t1"}});
  }

  std::vector<std::string> Expansion(const PrefixQuery& q) {
    auto terms = q.Expand(reader_, *mapping_);
    EXPECT_TRUE(terms.ok()) << terms.status().message();
    std::vector<std::string> out;
    if (!terms.ok()) return out;
    for (const auto& e : *terms) {
      out.push_back(e.term + "/" + std::to_string(e.doc_count));
    }
    return out;
  }

  FakeIndexReader reader_;
  std::unique_ptr<mapping::IndexMappingImpl> mapping_ =
      mapping::NewIndexMapping();
};

TEST_F(PrefixQueryTest, ExpandsToTheMostFrequentTermsWholeWordFirst) {
  struct Case {
    const char* prefix;
    int max_expansions;
    std::string field;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"caf", 32, "", {"caf/2", "cafe/2", "cafeine/3", "cafes/1"}},
      // The whole word does not count against the bound; of the longer
      // terms the most frequent stay, a tie going to the first in order.
      {"caf", 2, "", {"caf/2", "cafe/2", "cafeine/3"}},
      {"caf", 1, "", {"caf/2", "cafeine/3"}},
      {"caf", 0, "", {"caf/2"}},
      {"cafe", 32, "", {"cafe/2", "cafeine/3", "cafes/1"}},
      {"cafes", 32, "", {"cafes/1"}},
      {"cafx", 32, "", {}},
      {"ca", 32, "", {"caf/2", "cafe/2", "cafeine/3", "cafes/1", "cage/1"}},
      {"caf", 32, "title", {"cafard/1"}},
      {"caf", 32, "nope", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " max " +
                 std::to_string(c.max_expansions) + " field " + c.field);
    PrefixQuery q(c.prefix);
    q.MaxExpansions = c.max_expansions;
    q.FieldVal = c.field;
    EXPECT_EQ(Expansion(q), c.want);
  }
}

TEST_F(PrefixQueryTest, WholeWordRanksAboveLongerWords) {
  PrefixQuery q("caf");
  auto s = q.Searcher(reader_, *mapping_, {});
  ASSERT_TRUE(s.ok()) << s.status().message();
  // A term searcher, which an enclosing disjunction merges like any term.
  EXPECT_NE(dynamic_cast<searcher::TermSearcher*>(s->get()), nullptr);
  EXPECT_EQ((*s)->Count(), 8u);  // the terms' counts summed
  std::vector<Hit> hits = Hits(**s, reader_);
  ASSERT_EQ(Ids(hits), (std::vector<std::string>{"d1", "d2", "d3", "d4", "d5",
                                                 "d6", "d9"}));
  std::map<std::string, double> score;
  for (const Hit& h : hits) score[h.id] = h.score;
  // Same norm and frequency everywhere: the whole word "caf" (d1) outranks
  // every longer word, even the rarer "cafes" (d3).
  for (const char* other : {"d2", "d3", "d4"}) {
    EXPECT_GT(score["d1"], score[other]) << other;
  }
  // A document holding the whole word and a longer one scores as its best
  // term, not as their sum.
  EXPECT_DOUBLE_EQ(score["d9"], score["d1"]);
  EXPECT_TRUE((*s)->Close().ok());
}

TEST_F(PrefixQueryTest, LongerWordsAreCappedAtTheWholeWordsIdf) {
  auto scores = [&](const char* prefix) {
    PrefixQuery q(prefix);
    auto s = q.Searcher(reader_, *mapping_, {});
    EXPECT_TRUE(s.ok()) << s.status().message();
    std::map<std::string, double> score;
    if (!s.ok()) return score;
    for (const Hit& h : Hits(**s, reader_)) score[h.id] = h.score;
    EXPECT_TRUE((*s)->Close().ok());
    return score;
  };
  // "cafe" is the whole word (2 documents): "cafes" (1 document) is scored
  // with cafe's idf, not its own higher one; "cafeine" (3) keeps its own.
  std::map<std::string, double> cafe = scores("cafe");
  ASSERT_EQ(cafe.size(), 6u);
  EXPECT_GT(cafe["d2"], cafe["d3"]);
  EXPECT_GT(cafe["d3"], cafe["d4"]);
  std::map<std::string, double> cafeine = scores("cafei");
  // Without a whole word every term keeps its own idf: the rarer "cafes"
  // outranks "cafe" under the prefix "ca" ("ca" has no documents left).
  std::map<std::string, double> ca = scores("ca");
  EXPECT_GT(ca["d3"], ca["d2"]);
  EXPECT_GT(ca["d2"], ca["d4"]);
  EXPECT_EQ(cafeine.size(), 3u);

  PrefixQuery none("cafx");
  auto n = none.Searcher(reader_, *mapping_, {});
  ASSERT_TRUE(n.ok());
  EXPECT_NE(dynamic_cast<searcher::MatchNoneSearcher*>(n->get()), nullptr);
}

TEST_F(PrefixQueryTest, AdvanceAndExplanation) {
  PrefixQuery q("caf");
  SearcherOptions options;
  options.Explain = true;
  auto s = q.Searcher(reader_, *mapping_, options);
  ASSERT_TRUE(s.ok()) << s.status().message();
  DocumentMatchPool pool((*s)->DocumentMatchPoolSize(), 1);
  SearchContext ctx{&pool, nullptr, &reader_};
  auto d = (*s)->Advance(ctx, index::IndexInternalID("d5"));
  ASSERT_TRUE(d.ok());
  ASSERT_NE(*d, nullptr);
  EXPECT_EQ((*d)->IndexInternalID.view(), "d5");
  pool.Put(*d);
  d = (*s)->Next(ctx);
  ASSERT_TRUE(d.ok());
  ASSERT_NE(*d, nullptr);
  EXPECT_EQ((*d)->IndexInternalID.view(), "d6");
  pool.Put(*d);
  d = (*s)->Next(ctx);
  ASSERT_TRUE(d.ok());
  ASSERT_NE(*d, nullptr);
  ASSERT_EQ((*d)->IndexInternalID.view(), "d9");
  // d9 holds "caf" and "cafe": the whole word's posting is the one scored.
  ASSERT_NE((*d)->Expl, nullptr);
  EXPECT_DOUBLE_EQ((*d)->Expl->Value, (*d)->Score);
  EXPECT_NE((*d)->Expl->String().find("fieldWeight(_all:caf* in d9)"),
            std::string::npos)
      << (*d)->Expl->String();
  pool.Put(*d);
  d = (*s)->Next(ctx);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, nullptr);
  EXPECT_TRUE((*s)->Close().ok());
}

TEST_F(PrefixQueryTest, PostingFailuresAreReturned) {
  reader_.FailReadingAt("_all", "cafe", 1);
  PrefixQuery q("caf");
  auto s = q.Searcher(reader_, *mapping_, {});
  ASSERT_TRUE(s.ok());
  DocumentMatchPool pool((*s)->DocumentMatchPoolSize(), 1);
  SearchContext ctx{&pool, nullptr, &reader_};
  bool failed = false;
  for (int i = 0; i < 10 && !failed; ++i) {
    auto d = (*s)->Next(ctx);
    failed = !d.ok();
    if (d.ok() && *d == nullptr) break;
    if (d.ok()) pool.Put(*d);
  }
  EXPECT_TRUE(failed);
  EXPECT_TRUE((*s)->Close().ok());

  reader_.FailOpening("cafes");
  EXPECT_FALSE(q.Searcher(reader_, *mapping_, {}).ok());
}

TEST(PrefixQueryJsonTest, ToJSON) {
  PrefixQuery q("caf");
  EXPECT_EQ(q.ToJSON(), R"({"prefix":"caf","max_expansions":32})");
  q.FieldVal = "_all";
  q.SetBoost(2);
  q.MaxExpansions = 5;
  EXPECT_EQ(
      q.ToJSON(),
      R"({"prefix":"caf","field":"_all","boost":2.0,"max_expansions":5})");
}

// What a text typed so far stands for, under the "fr" analyzers.
TEST_F(PrefixQueryTest, AsYouTypePlans) {
  struct Case {
    const char* text;
    std::string want;
  };
  const std::string t = R"({"term":")";
  const std::string f = R"(","field":"_all","boost":1.0})";
  const std::string p = R"({"prefix":")";
  const std::string pf = R"(","field":"_all","boost":1.0,"max_expansions":32})";
  const std::string none = R"({"match_none":{}})";
  auto plan = [](const std::vector<std::string>& parts) {
    std::string out = R"({"disjuncts":[)";
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += ',';
      out += parts[i];
    }
    return out + R"(],"min":1})";
  };
  const Case cases[] = {
      {"le chien caf", plan({t + "chien" + f, p + "caf" + pf})},
      {"le chien caf ", plan({t + "chien" + f, t + "caf" + f})},
      {"le chien caf\u00a0", plan({t + "chien" + f, t + "caf" + f})},
      {"le chien caf.", plan({t + "chien" + f, t + "caf" + f})},
      // Stop words are dropped from the finished words but may begin a
      // longer one.
      {"le chien pour", plan({t + "chien" + f, p + "pour" + pf})},
      {"le", plan({p + "le" + pf})},
      {"le ", none},
      // One letter is a whole word, kept unless a stop word.
      {"chien c", plan({t + "chien" + f, t + "c" + f})},
      {"chien y", plan({t + "chien" + f})},
      {"L\u2019\u00c9t", plan({p + "et" + pf})},
      {"l'\u00e9", plan({t + "e" + f})},
      {"cafe\u0301", plan({p + "cafe" + pf})},
      {"' \u2019 \u02bc", none},
      {"\u0301", none},
      {"", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AsYouTypeQuery q(c.text);
    q.Analyzer = std::string(analysis::analyzer::fr::kName);
    q.PrefixAnalyzer = std::string(analysis::analyzer::fr::kPrefixName);
    auto got = q.MakePlan(*mapping_);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->ToJSON(), c.want);
  }
}

TEST_F(PrefixQueryTest, AsYouTypeSearchAndErrors) {
  AsYouTypeQuery q("cage caf");
  auto s = q.Searcher(reader_, *mapping_, {});
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(Ids(Hits(**s, reader_)),
            (std::vector<std::string>{"d1", "d2", "d3", "d4", "d5", "d6", "d7",
                                      "d9"}));
  EXPECT_TRUE((*s)->Close().ok());

  AsYouTypeQuery bad("caf");
  bad.PrefixAnalyzer = "nope";
  auto b = bad.Searcher(reader_, *mapping_, {});
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.status().message(), "no analyzer named 'nope' registered");

  EXPECT_EQ(q.ToJSON(),
            R"({"match_as_you_type":"cage caf","min_prefix_length":2,)"
            R"("max_expansions":32})");
}

}  // namespace
}  // namespace trovix::search::query
