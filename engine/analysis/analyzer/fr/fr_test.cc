/*
 * Runs short French texts through "fr" and "fr_prefix" and compares the terms, positions and byte
 * offsets that come out. The fixture gets both analyzers by name from a registry cache, so
 * registration and construction are exercised too.
 */
#include "engine/analysis/analyzer/fr/fr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/registry/cache.h"

namespace trovix::analysis::analyzer::fr {
namespace {

// Copies each term, because terms may view storage owned by the stream, and callers pass a
// temporary.
std::vector<std::string> Texts(const TokenStream& s) {
  std::vector<std::string> out;
  for (const Token* t : s) out.emplace_back(t->text());
  return out;
}

// Each test gets a fresh fixture and so its own cache, while registration takes effect once per
// process. A failed ASSERT in SetUp skips the test body, so the pointers are set wherever a test
// uses them.
class FrenchAnalyzerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterFrenchAnalyzers();
    auto a = cache_.AnalyzerNamed(kName);
    ASSERT_TRUE(a.ok()) << a.status().message();
    fr_ = *a;
    auto p = cache_.AnalyzerNamed(kPrefixName);
    ASSERT_TRUE(p.ok()) << p.status().message();
    prefix_ = *p;
  }
  registry::Cache cache_;
  std::shared_ptr<const Analyzer> fr_;
  std::shared_ptr<const Analyzer> prefix_;
};

TEST_F(FrenchAnalyzerTest, TypedVariantsOfOneTextGiveTheSameTerms) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // Elision needs an apostrophe: "l'homme" gives "homme", but "lhomme" stays whole. A precomposed
  // é and an e with a combining accent both end as "e", and the ligature in "cœur" becomes two
  // letters.
  const Case cases[] = {
      {"L'homme a dit : « C'est l'été ! »", {"homme", "dit", "ete"}},
      {"l\u2019homme A DIT c\u2019est L\u2019\u00c9T\u00c9",
       {"homme", "dit", "ete"}},
      {"lhomme", {"lhomme"}},
      {"Le café du matin", {"cafe", "matin"}},
      {"le cafe\u0301 du matin", {"cafe", "matin"}},
      {"ca\u00adf\u00e9\u200d", {"cafe"}},
      {"\u200fcaf\u00e9\u200e", {"cafe"}},
      {"Un c\u0153ur d'or et l'\u00e6ther", {"coeur", "or", "aether"}},
      {"jusqu\u2019\u00e0 l'argent d'explication", {"argent", "explication"}},
      {"Qu'il parte, lorsqu'elle viendra", {"parte", "viendra"}},
      {"le chien et la souris", {"chien", "souris"}},
      {"chats", {"chats"}},  // no stemming
      // A Hebrew letter keeps a following apostrophe in its word, here with
      // a mark after it: folded first, the apostrophe the mark leaves at the
      // end is cut off as well.
      {"\u05da'\u06dc", {"\u05da"}},
      // Nothing to search: apostrophes, marks or ignorables only.
      {"' \u2019 '' \u02bc", {}},
      {"\u0301\u0302", {}},
      {"\u00ad\u200b", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Texts(fr_->AnalyzeCopy(c.text)), c.want);
  }
}

TEST_F(FrenchAnalyzerTest, PositionsAndOffsetsAreThoseOfTheTypedWords) {
  // Offsets count bytes of the typed text. "L'été" takes 1+1+2+1+2 = 7 bytes, so the term "ete"
  // still spans 0 to 7, elided L' included. The dropped "de" keeps position 2 and bytes 8 to 10,
  // which puts "noel" at position 3, byte 11.
  TokenStream s = fr_->AnalyzeCopy("L'été de Noël");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].text(), "ete");
  EXPECT_EQ(s[0].Position, 1);
  EXPECT_EQ(s[0].Start, 0);
  EXPECT_EQ(s[0].End, 7);
  EXPECT_EQ(s[1].text(), "noel");
  EXPECT_EQ(s[1].Position, 3);
  EXPECT_EQ(s[1].Start, 11);
}

// Elision and lower-casing still apply in the prefix chain, as "or" and "pour" show; the two
// results differ by the stop words alone.
TEST_F(FrenchAnalyzerTest, PrefixAnalyzerKeepsStopWords) {
  EXPECT_EQ(Texts(prefix_->AnalyzeCopy("Le chien d'or POUR")),
            (std::vector<std::string>{"le", "chien", "or", "pour"}));
  EXPECT_EQ(Texts(fr_->AnalyzeCopy("Le chien d'or POUR")),
            (std::vector<std::string>{"chien", "or"}));
}

}  // namespace
}  // namespace trovix::analysis::analyzer::fr
