/*
 * Runs match, term and disjunction queries over a small fake index and checks which searcher they
 * build, which ids it yields, and its counts and weights. The fixture supplies the reader and the
 * default mapping, and its Ids helper drains a searcher. Comparing the reader's opened and closed
 * counts shows that postings are released on success and on failure alike. The last tests need no
 * index and compare JSON texts.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "engine/analysis/analyzer/standard/standard.h"
#include "engine/analysis/datetime/optional/optional.h"
#include "engine/mapping/index_mapping.h"
#include "engine/search/document_match_pool.h"
#include "engine/search/query/disjunction_query.h"
#include "engine/search/query/match_none_query.h"
#include "engine/search/query/match_query.h"
#include "engine/search/query/term_query.h"
#include "engine/search/searcher/disjunction_searcher.h"
#include "engine/search/searcher/match_none_searcher.h"
#include "engine/search/searcher/term_searcher.h"
#include "engine/search/testing/fake_index.h"

namespace trovix::search::query {
namespace {

using testing::FakeIndexReader;

class QueryTest : public ::testing::Test {
 protected:
  // Runs once, before the first fixture is constructed, so the analyzers and date parsers are
  // registered by the time mapping_ is created.
  static void SetUpTestSuite() {
    analysis::analyzer::standard::RegisterStandardAnalyzer();
    analysis::datetime::optional::RegisterDateTimeParsers();
  }

  // The 10 is the document total behind the idf values expected below. Document "b" holds both
  // words, so a disjunction has to merge it into one hit, and "t" appears under "title" alone,
  // which shows which field was searched.
  QueryTest() : reader_(10) {
    reader_.Add("_all", "cat", {{"a", 1, 1.0}, {"b", 1, 1.0}});
    reader_.Add("_all", "dog", {{"b", 1, 1.0}});
    reader_.Add("title", "cat", {{"t", 1, 1.0}});
  }

  // The internal ids a searcher yields, in order.
  std::vector<std::string> Ids(Searcher& s) {
    DocumentMatchPool pool(s.DocumentMatchPoolSize(), 1);
    SearchContext ctx{&pool, nullptr, &reader_};
    std::vector<std::string> out;
    for (;;) {
      auto d = s.Next(ctx);
      EXPECT_TRUE(d.ok());
      if (!d.ok() || *d == nullptr) break;
      // The id is copied into a string before Put gives the record back to the pool, where a later
      // hit may reuse it.
      out.emplace_back((*d)->IndexInternalID.view());
      pool.Put(*d);
    }
    return out;
  }

  FakeIndexReader reader_;
  std::unique_ptr<mapping::IndexMappingImpl> mapping_ =
      mapping::NewIndexMapping();
};

// The analyzer lowercases "CAT" and drops "The", "and" and "the", which leaves two terms. Count
// adds up the children's postings, so it is 3 although only two documents match.
TEST_F(QueryTest, MatchQueryBecomesADisjunctionOfItsAnalysedTerms) {
  auto q = NewMatchQuery("The CAT and the dog");
  EXPECT_EQ(q->Operator, MatchQueryOperatorOr);
  auto s = q->Searcher(reader_, *mapping_, {});
  ASSERT_TRUE(s.ok()) << s.status().message();
  auto* d = dynamic_cast<searcher::DisjunctionSliceSearcher*>(s->get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Count(), 3u);  // "cat" (2) + "dog" (1); stop words dropped
  EXPECT_EQ(d->Min(), 1);
  // Boost 1: each child weighs idf².
  double idf_cat = 1 + std::log(10.0 / 3), idf_dog = 1 + std::log(10.0 / 2);
  // The idf is 1 + ln(total / (documents + 1)): about 2.204 for "cat" with 2 documents and 2.609
  // for "dog" with 1. The squares, 4.857 and 6.809, add up to about 11.67.
  EXPECT_DOUBLE_EQ(d->Weight(), idf_cat * idf_cat + idf_dog * idf_dog);
  EXPECT_EQ(Ids(*d), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE((*s)->Close().ok());
  EXPECT_EQ(reader_.log().closed, reader_.log().opened);
}

// Repeats are not merged: three occurrences make three children of 2 postings each, hence a count
// of 6. The boost multiplies the idf before squaring, so a boost of 2 makes each child weigh four
// times as much.
TEST_F(QueryTest, RepeatedWordsGiveOneTermEachAndBoostReachesThem) {
  auto q = NewMatchQuery("cat cat cat");
  q->SetBoost(2);
  auto s = q->Searcher(reader_, *mapping_, {});
  ASSERT_TRUE(s.ok());
  double idf = 1 + std::log(10.0 / 3);
  EXPECT_EQ((*s)->Count(), 6u);
  EXPECT_DOUBLE_EQ((*s)->Weight(), 3 * (2 * idf) * (2 * idf));
}

TEST_F(QueryTest, TextWithoutTermsMatchesNothing) {
  // Covers empty text, bare whitespace, nothing but stop words, and nothing but punctuation. Each
  // has to succeed with a searcher that yields no hit, not fail.
  for (const char* text : {"", "   ", "the and of", "!!!"}) {
    SCOPED_TRACE(text);
    auto s = NewMatchQuery(text)->Searcher(reader_, *mapping_, {});
    ASSERT_TRUE(s.ok());
    EXPECT_NE(dynamic_cast<searcher::MatchNoneSearcher*>(s->get()), nullptr);
    EXPECT_TRUE(Ids(**s).empty());
  }
}

TEST_F(QueryTest, MatchQueryFieldAndAnalyzerChoices) {
  auto titled = NewMatchQuery("cat");
  titled->SetField("title");
  auto s = titled->Searcher(reader_, *mapping_, {});
  ASSERT_TRUE(s.ok());
  // The default field would give "a" and "b" here, so "t" proves that SetField took effect.
  EXPECT_EQ(Ids(**s), std::vector<std::string>{"t"});

  auto unknown = NewMatchQuery("cat");
  unknown->Analyzer = "nope";
  auto err = unknown->Searcher(reader_, *mapping_, {});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.status().message(), "no analyzer named 'nope' registered");
}

TEST_F(QueryTest, UnsupportedMatchQueryKindsFailClearly) {
  struct Case {
    const char* name;
    int fuzziness;
    MatchQueryOperator op;
    std::string want;
  };
  // The enum has a fixed underlying type of int, so casting 7 to it is well defined and gives a
  // value that matches no enumerator.
  const std::vector<Case> cases = {
      {"fuzzy", 1, MatchQueryOperatorOr,
       "match query with fuzziness 1 needs fuzzy term queries, which this "
       "engine does not support"},
      {"and", 0, MatchQueryOperatorAnd,
       "match query with operator \"and\" needs conjunction queries, which "
       "this engine does not support"},
      {"unknown operator", 0, static_cast<MatchQueryOperator>(7),
       "unhandled operator 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = NewMatchQuery("cat dog");
    q->SetFuzziness(c.fuzziness);
    q->SetOperator(c.op);
    auto s = q->Searcher(reader_, *mapping_, {});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.status().message(), c.want);
    // A refused query must not leave postings open.
    EXPECT_EQ(reader_.log().closed, reader_.log().opened);
  }
}

TEST_F(QueryTest, TermQueryUsesItsFieldOrTheDefault) {
  TermQuery q("cat");
  auto all = q.Searcher(reader_, *mapping_, {});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(Ids(**all), (std::vector<std::string>{"a", "b"}));
  // The same query object is searched again with another field; the field is read when Searcher
  // runs.
  q.SetField("title");
  EXPECT_EQ(q.Boost(), 1.0);
  auto title = q.Searcher(reader_, *mapping_, {});
  EXPECT_EQ(Ids(**title), std::vector<std::string>{"t"});
}

TEST_F(QueryTest, DisjunctionQueryChildrenAndFailures) {
  DisjunctionQuery empty;
  auto none = empty.Searcher(reader_, *mapping_, {});
  ASSERT_TRUE(none.ok());
  EXPECT_NE(dynamic_cast<searcher::MatchNoneSearcher*>(none->get()), nullptr);

  // "bad" is added last, so "cat" and "dog" are already open when it fails. That makes the
  // expected log two opened and two closed.
  reader_.FailOpening("bad");
  DisjunctionQuery failing;
  failing.AddQuery(NewTermQuery("cat"));
  failing.AddQuery(NewTermQuery("dog"));
  failing.AddQuery(NewTermQuery("bad"));
  auto err = failing.Searcher(reader_, *mapping_, {});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.status().message(), "fake postings cannot be opened");
  EXPECT_EQ(reader_.log().opened, 2);
  EXPECT_EQ(reader_.log().closed, 2);  // the children built so far

  DisjunctionQuery mixed;
  mixed.AddQuery(NewMatchNoneQuery());
  mixed.AddQuery(NewTermQuery("dog"));
  auto kept = mixed.Searcher(reader_, *mapping_, {});
  EXPECT_EQ((*kept)->DocumentMatchPoolSize(), 2u + 1u);  // both kept
  // This mode drops the child that matches nothing, so the expected pool size falls from 3 to 2,
  // while "dog" still finds "b".
  mixed.queryStringMode = true;
  auto dropped = mixed.Searcher(reader_, *mapping_, {});
  EXPECT_EQ((*dropped)->DocumentMatchPoolSize(), 1u + 1u);
  EXPECT_EQ(Ids(**dropped), std::vector<std::string>{"b"});
}

TEST_F(QueryTest, DisjunctionQueryValidate) {
  DisjunctionQuery q;
  q.AddQuery(NewTermQuery("cat"));
  q.SetMin(2);
  // One clause cannot satisfy a minimum of 2; adding "dog" below makes two and validation passes.
  EXPECT_EQ(q.Validate().message(),
            "disjunction query has fewer than the minimum number of clauses "
            "to satisfy");
  q.AddQuery(NewTermQuery("dog"));
  EXPECT_TRUE(q.Validate().ok());
  // Has no clauses but a minimum of 1, so it is invalid by itself. The outer query then holds
  // three clauses for its minimum of 2, which leaves the nested query as the sole cause of the
  // failure.
  auto inner = NewDisjunctionQuery({});
  inner->SetMin(1);
  q.AddQuery(std::move(inner));
  EXPECT_FALSE(q.Validate().ok());  // the nested one fails
}

TEST(MatchQueryOperatorTest, JSONTexts) {
  EXPECT_EQ(*MatchQueryOperatorToJSON(MatchQueryOperatorOr), "\"or\"");
  EXPECT_EQ(*MatchQueryOperatorToJSON(MatchQueryOperatorAnd), "\"and\"");
  EXPECT_EQ(MatchQueryOperatorToJSON(static_cast<MatchQueryOperator>(3))
                .status()
                .message(),
            "cannot marshal match operator 3 to JSON");
  EXPECT_EQ(*MatchQueryOperatorFromJSON("\"or\""), MatchQueryOperatorOr);
  // Whitespace around the JSON string is accepted.
  EXPECT_EQ(*MatchQueryOperatorFromJSON(" \"and\" "), MatchQueryOperatorAnd);
  EXPECT_EQ(MatchQueryOperatorFromJSON("\"xor\"").status().message(),
            "cannot unmarshal match operator 'xor' from JSON");
  // Valid JSON but not a string; the next text is a string without its closing quote.
  EXPECT_FALSE(MatchQueryOperatorFromJSON("1").ok());
  EXPECT_FALSE(MatchQueryOperatorFromJSON("\"or").ok());
}

TEST(QueryJSONTest, Texts) {
  MatchQuery m("some text");
  // The default "or" is left out of the text, while prefix_length and fuzziness are written even
  // when 0.
  EXPECT_EQ(*m.ToJSON(),
            R"({"match":"some text","prefix_length":0,"fuzziness":0})");
  m.SetField("f");
  m.SetBoost(1.5);
  m.SetOperator(MatchQueryOperatorAnd);
  EXPECT_EQ(*m.ToJSON(),
            R"({"match":"some text","field":"f","boost":1.5,"prefix_length":0,)"
            R"("fuzziness":0,"operator":"and"})");
  m.SetOperator(static_cast<MatchQueryOperator>(9));
  EXPECT_FALSE(m.ToJSON().ok());

  TermQuery t("cat");
  EXPECT_EQ(t.ToJSON(), R"({"term":"cat"})");
  MatchNoneQuery n;
  // An absent boost is written as null here, whereas the term query above omits the key.
  EXPECT_EQ(n.ToJSON(), R"({"match_none":{},"boost":null})");
  n.SetBoost(2);
  EXPECT_EQ(n.ToJSON(), R"({"match_none":{},"boost":2.0})");
}

}  // namespace
}  // namespace trovix::search::query
