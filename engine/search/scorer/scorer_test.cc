/*
 * Checks the term and disjunction scorers against scores worked out by hand, explanation trees and
 * term locations. Postings are built directly, so no index is opened; each test gets its own pool
 * and context, from which the term scorer draws its records. Trees are compared as flattened text,
 * which pins the values, the messages and the nesting at once.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/search/document_match_pool.h"
#include "engine/search/scorer/disjunction_query_scorer.h"
#include "engine/search/scorer/term_query_scorer.h"

namespace trovix::search::scorer {
namespace {

// The explanation tree as one "value message" line per node, indented by
// depth, so a test reads like the tree it checks.
void Flatten(const Explanation& e, int depth, std::string& out) {
  // The shortest form that reads back exactly is printed, so 1.0 shows as "1" while other values
  // need all their digits in the expected text.
  out +=
      std::string(2 * depth, ' ') + fmt::format("{} {}\n", e.Value, e.Message);
  for (const ExplanationPtr& c : e.Children) Flatten(*c, depth + 1, out);
}
std::string Flatten(const ExplanationPtr& e) {
  std::string out;
  // A null tree flattens to an empty string.
  if (e) Flatten(*e, 0, out);
  return out;
}

// The posting has no term vectors; a test that needs locations adds them itself.
index::TermFieldDoc Posting(std::string id, uint64_t freq, double norm) {
  index::TermFieldDoc tfd;
  tfd.ID.Assign(id);
  tfd.Freq = freq;
  tfd.Norm = norm;
  return tfd;
}

// Collector and reader stay null because the scorers under test use nothing of the context but its
// pool.
class ScorerTest : public ::testing::Test {
 protected:
  DocumentMatchPool pool_{4, 1};
  SearchContext ctx_{&pool_, nullptr, nullptr};
};

// Four documents, the term in one of them: idf = 1 + ln(4 ÷ 2). A posting
// with frequency 4 and norm 0.5 has field weight 0.5 × 2 × idf; with query
// norm 0.5 the query weight is 0.5 × idf and the score their product.
TEST_F(ScorerTest, TfIdfOfAHandComputedCaseWithItsExplanation) {
  SearcherOptions options;
  options.Explain = true;
  TermQueryScorer s("cat", "body", 1.0, 4, 1, options);
  EXPECT_DOUBLE_EQ(s.idf(), 1.6931471805599454);
  // With boost 1 the weight is simply idf squared.
  EXPECT_DOUBLE_EQ(s.Weight(), 1.6931471805599454 * 1.6931471805599454);

  // The query weight becomes 0.5 × 1 × 1.693 = 0.847 and the field weight is 0.5 × 2 × 1.693 =
  // 1.693, so the score is about 1.433.
  s.SetQueryNorm(0.5);
  DocumentMatch* d = s.Score(ctx_, Posting("doc1", 4, 0.5));
  EXPECT_EQ(d->IndexInternalID.view(), "doc1");
  EXPECT_DOUBLE_EQ(d->Score, 1.4333736875190461);
  EXPECT_EQ(
      Flatten(d->Expl),
      "1.4333736875190461 weight(body:cat^1.000000 in doc1), product of:\n"
      "  0.8465735902799727 queryWeight(body:cat^1.000000), product of:\n"
      "    1 boost\n"
      "    1.6931471805599454 idf(docFreq=1, maxDocs=4)\n"
      "    0.5 queryNorm\n"
      "  1.6931471805599454 fieldWeight(body:cat in doc1), product of:\n"
      "    2 tf(termFreq(body:cat)=4\n"
      "    0.5 fieldNorm(field=body, doc=doc1)\n"
      "    1.6931471805599454 idf(docFreq=1, maxDocs=4)\n");
}

// Until SetQueryNorm runs the query weight is 1, so boost 2 raises Weight() fourfold but leaves
// the score at 0.5 × 2 × idf. The tree's root is then the fieldWeight node, with no weight node
// around it.
TEST_F(ScorerTest, WithoutQueryNormTheWeightFactorIsLeftOut) {
  SearcherOptions options;
  options.Explain = true;
  TermQueryScorer s("cat", "body", 2.0, 4, 1, options);
  EXPECT_DOUBLE_EQ(s.Weight(), 4 * 1.6931471805599454 * 1.6931471805599454);
  DocumentMatch* d = s.Score(ctx_, Posting("x", 4, 0.5));
  EXPECT_DOUBLE_EQ(d->Score, 1.6931471805599454);
  EXPECT_EQ(d->Expl->Message, "fieldWeight(body:cat in x), product of:");
}

// The divisor is the document count plus one, so a term in no document gives ln(10/1) rather than
// a division by zero. In an empty index the quotient is 0 and its logarithm minus infinity.
TEST_F(ScorerTest, IdfAtTheExtremes) {
  struct Case {
    const char* name;
    uint64_t doc_total, doc_term;
    double want;
  };
  const std::vector<Case> cases = {
      {"term nobody holds", 10, 0, 1 + std::log(10.0)},
      {"term everybody holds", 10, 10, 1 + std::log(10.0 / 11.0)},
      {"empty index", 0, 0, 1 + std::log(0.0)},  // -inf, not a crash
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TermQueryScorer s("t", "f", 1.0, c.doc_total, c.doc_term, {});
    EXPECT_EQ(s.idf(), c.want);
  }
  // 1 + ln(10/11) is about 0.905: a term in every document still adds a little to the score.
  TermQueryScorer everybody("t", "f", 1.0, 10, 10, {});
  EXPECT_GT(everybody.idf(), 0);
  EXPECT_LT(everybody.idf(), 1);
}

// The table covers 0 to 63, so 63 is the last frequency looked up and 64 the first computed. Exact
// equality holds because the table is filled with std::sqrt too.
TEST_F(ScorerTest, TermFrequencyIsTheSquareRootAcrossTheTableEdge) {
  TermQueryScorer s("t", "f", 1.0, 1, 0, {});  // idf 1 + ln 1 = 1
  ASSERT_EQ(s.idf(), 1.0);
  for (uint64_t freq : {0u, 1u, 2u, 62u, 63u, 64u, 65u, 1000000u}) {
    SCOPED_TRACE(freq);
    // Norm, idf and query weight are all 1, which leaves the square root of the frequency as the
    // whole score.
    DocumentMatch* d = s.Score(ctx_, Posting("a", freq, 1.0));
    EXPECT_EQ(d->Score, std::sqrt(static_cast<double>(freq)));
    // Giving the record back each round means the loop holds only one at a time.
    pool_.Put(d);
  }
}

TEST_F(ScorerTest, ScoreNoneCarriesOnlyTheIdentifier) {
  SearcherOptions options;
  options.Score = "none";
  TermQueryScorer s("t", "f", 1.0, 4, 1, options);
  s.SetQueryNorm(0.5);
  DocumentMatch* d = s.Score(ctx_, Posting("doc7", 9, 1.0));
  EXPECT_EQ(d->Score, 0);
  EXPECT_EQ(d->Expl, nullptr);
  EXPECT_EQ(d->IndexInternalID.view(), "doc7");

  // The first scorer keeps its own copy of the options, so this change reaches only the one built
  // next.
  options.Score = "None";  // only the exact value switches scoring off
  TermQueryScorer on("t", "f", 1.0, 4, 1, options);
  EXPECT_GT(on.Score(ctx_, Posting("doc7", 9, 1.0))->Score, 0);
}

// The query field is "_all", yet each location must carry the field named by its vector, while the
// term comes from the scorer.
TEST_F(ScorerTest, TermVectorsBecomeFieldTermLocations) {
  index::TermFieldDoc p = Posting("d", 2, 1.0);
  p.Vectors.push_back({"body", {0, 2}, 1, 0, 3});
  p.Vectors.push_back({"title", {}, 4, 10, 13});
  TermQueryScorer s("cat", "_all", 1.0, 4, 1, {});
  DocumentMatch* d = s.Score(ctx_, p);
  ASSERT_EQ(d->FieldTermLocations.size(), 2u);
  EXPECT_EQ(d->FieldTermLocations[0].Field, "body");
  EXPECT_EQ(d->FieldTermLocations[0].Term, "cat");
  EXPECT_EQ(d->FieldTermLocations[0].Location,
            (Location{1, 0, 3, ArrayPositions{0, 2}}));
  EXPECT_EQ(d->FieldTermLocations[1].Field, "title");
  EXPECT_EQ(d->FieldTermLocations[1].Location, (Location{4, 10, 13, {}}));
}

// Each input gets one location with a different term, so the result shows both that the merge
// happened and whose entry comes second.
TEST_F(ScorerTest, DisjunctionSumsTimesCoordinationIntoTheFirstMatch) {
  SearcherOptions options;
  options.Explain = true;
  DisjunctionQueryScorer s(options);
  DocumentMatch* a = pool_.Get();
  DocumentMatch* b = pool_.Get();
  a->Score = 1.0;
  a->Expl = NewExplanation(1.0, "a");
  a->FieldTermLocations.push_back({"f", "x", {1, 0, 1, {}}});
  b->Score = 2.0;
  b->Expl = NewExplanation(2.0, "b");
  b->FieldTermLocations.push_back({"f", "y", {2, 2, 3, {}}});
  std::vector<DocumentMatch*> constituents = {a, b};

  DocumentMatch* rv = s.Score(ctx_, constituents, 2, 3);
  EXPECT_EQ(rv, a);
  // The sum 1 + 2 = 3 times the coordination 2/3 gives 2.
  EXPECT_DOUBLE_EQ(rv->Score, 3.0 * 2.0 / 3.0);
  EXPECT_EQ(Flatten(rv->Expl),
            "2 product of:\n"
            "  3 sum of:\n"
            "    1 a\n"
            "    2 b\n"
            "  0.6666666666666666 coord(2/3)\n");
  ASSERT_EQ(rv->FieldTermLocations.size(), 2u);
  EXPECT_EQ(rv->FieldTermLocations[1].Term, "y");

  // Without explanations nothing is built.
  DisjunctionQueryScorer plain({});
  DocumentMatch* c = pool_.Get();
  c->Score = 4.0;
  std::vector<DocumentMatch*> one = {c};
  // A single match is still scaled: 4 × 1/2 = 2.
  EXPECT_EQ(plain.Score(ctx_, one, 1, 2)->Score, 2.0);
  EXPECT_EQ(c->Expl, nullptr);
}

}  // namespace
}  // namespace trovix::search::scorer
