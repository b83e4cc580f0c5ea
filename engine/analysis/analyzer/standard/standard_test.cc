/*
 * Checks the analyzer registered under kName end to end: the terms it yields, their positions and
 * byte offsets, and whose memory it writes to. The fixture registers the components first and then
 * looks the analyzer up in its own cache, since an unregistered name is an error. Terms and Texts
 * copy a token stream into plain values to compare with literals. Analyze rewrites the buffer it
 * is given, so tests that still need their input use AnalyzeCopy or a copy.
 */
#include "engine/analysis/analyzer/standard/standard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/registry/cache.h"

namespace trovix::analysis::analyzer::standard {
namespace {

// Equality covers offsets as well as text; the stream operator lets a failed comparison print, for
// example, dit@3[10,13).
struct Term {
  std::string text;
  int64_t position, start, end;
  friend bool operator==(const Term&, const Term&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Term& t) {
    return os << t.text << "@" << t.position << "[" << t.start << "," << t.end
              << ")";
  }
};

std::vector<Term> Terms(const TokenStream& s) {
  std::vector<Term> out;
  for (const Token* t : s) {
    out.push_back({std::string(t->text()), t->Position, t->Start, t->End});
  }
  return out;
}

std::vector<std::string> Texts(const TokenStream& s) {
  std::vector<std::string> out;
  for (const Token* t : s) out.emplace_back(t->text());
  return out;
}

class StandardAnalyzerTest : public ::testing::Test {
 protected:
  // Runs before each test with a new cache, while registration is process-wide, so registering
  // must tolerate repetition. A failed assertion here keeps the test body from using a null
  // analyzer_.
  void SetUp() override {
    RegisterAnalysisComponents();
    auto a = cache_.AnalyzerNamed(kName);
    ASSERT_TRUE(a.ok()) << a.status().message();
    analyzer_ = *a;
  }
  registry::Cache cache_;
  std::shared_ptr<const Analyzer> analyzer_;
};

TEST_F(StandardAnalyzerTest, FrenchQuoteKeepsElisionsAndDropsEnglishStopWords) {
  std::string text = "L'homme a dit : « C'est l'été ! »";
  TokenStream s = analyzer_->Analyze(text);
  // Offsets count bytes: l'été spans 25 to 32 because each é takes two. The dropped stop word a
  // still uses up position 2, so dit has 3; punctuation takes no position.
  EXPECT_EQ(Terms(s), (std::vector<Term>{{"l'homme", 1, 0, 7},
                                         {"dit", 3, 10, 13},
                                         {"c'est", 4, 19, 24},
                                         {"l'été", 5, 25, 32}}));
}

TEST_F(StandardAnalyzerTest, TermsOfSmallTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  // Stop words are matched after lower-casing, so The is dropped as the. Ⱥ grows from two bytes to
  // three, so its lower case does not fit in its old place; İ shrinks from two bytes to one.
  const std::vector<Case> cases = {
      {"nothing removed", "La vie est belle", {"la", "vie", "est", "belle"}},
      {"capitalised stop word removed", "The Us", {"us"}},
      {"ascii apostrophe contraction removed", "Don't stop", {"stop"}},
      {"typographic apostrophe survives",
       "Don\u2019t stop",
       {"don\u2019t", "stop"}},
      {"only stop words", "on a", {}},
      {"French words that are English stop words", "me ours as or but", {}},
      {"accents kept", "ÉTÉ Straße", {"été", "straße"}},
      {"final sigma", "ΣΟΦΟΣ", {"σοφος"}},
      {"code point growing in UTF-8", "ȺB", {"ⱥb"}},
      {"code point shrinking in UTF-8", "İstanbul", {"istanbul"}},
      {"hyphen splits, numbers stay",
       "peut-être 3,5 1789",
       {"peut", "être", "3,5", "1789"}},
      {"empty", "", {}},
      {"punctuation only", " ... !? « » ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Texts(analyzer_->AnalyzeCopy(c.text)), c.want);
  }
}

TEST_F(StandardAnalyzerTest, LowerCasesTheAnalysedBufferInPlace) {
  std::string text = "HELLO World";
  TokenStream s = analyzer_->Analyze(text);
  EXPECT_EQ(text, "hello world");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].Term.data(), text.data());

  std::string query = "HELLO World";
  TokenStream copied = analyzer_->AnalyzeCopy(query);
  EXPECT_EQ(query, "HELLO World");
  EXPECT_EQ(Texts(copied), (std::vector<std::string>{"hello", "world"}));
}

TEST_F(StandardAnalyzerTest, AcceptsAnyBytes) {
  // Invalid UTF-8 around and inside words: never a crash, words survive.
  std::string text = "\xff\xfe Caf\xc3 abc \xe2\x82 DEF\xc3";
  TokenStream s = analyzer_->AnalyzeCopy(text);
  std::vector<std::string> got = Texts(s);
  EXPECT_NE(std::find(got.begin(), got.end(), "abc"), got.end());
  for (const Token* t : s) {
    EXPECT_LE(0, t->Start);
    EXPECT_LE(t->Start, t->End);
    EXPECT_LE(t->End, static_cast<int64_t>(text.size()));
  }
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes += static_cast<char>(b);
  // Three doublings give 2048 bytes, with 0xff followed by 0x00 at the seams. Only completing the
  // call counts.
  for (int i = 0; i < 3; ++i) all_bytes += all_bytes;
  (void)analyzer_->AnalyzeCopy(all_bytes);
}

TEST_F(StandardAnalyzerTest, OneInstancePerCacheBuiltFromCachedParts) {
  auto again = cache_.AnalyzerNamed(kName);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), analyzer_.get());
  EXPECT_TRUE(analyzer_->CharFilters.empty());
  // Shared pointers compare by address, so these checks prove that the analyzer holds the cache's
  // own parts, not equal copies. to_lower must come first for stop_en to see lower-case words.
  EXPECT_EQ(analyzer_->Tokenizer, *cache_.TokenizerNamed("unicode"));
  ASSERT_EQ(analyzer_->TokenFilters.size(), 2u);
  EXPECT_EQ(analyzer_->TokenFilters[0], *cache_.TokenFilterNamed("to_lower"));
  EXPECT_EQ(analyzer_->TokenFilters[1], *cache_.TokenFilterNamed("stop_en"));
  // The lookup in SetUp already stored this name, so defining it again is refused.
  auto defined = cache_.DefineAnalyzer(kName, {{"type", "standard"}});
  EXPECT_EQ(defined.status().message(),
            "analyzer named 'standard' already defined");
}

TEST_F(StandardAnalyzerTest, SharedAnalyzerServesManyThreads) {
  const std::string text =
      "Le Petit Prince : « On ne voit bien qu'avec le cœur. L'essentiel est "
      "invisible pour les yeux. » The QUICK brown fox, again and again.";
  const std::vector<std::string> want = Texts(analyzer_->AnalyzeCopy(text));
  ASSERT_FALSE(want.empty());
  std::vector<std::thread> threads;
  // One slot per thread, sized before the threads start and read after the joins, so no lock is
  // needed.
  std::vector<int> mismatches(4, 0);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 200; ++n) {
        // Analyze writes to its input, so sharing one buffer between threads would be a data race.
        std::string mine = text;
        if (Texts(analyzer_->Analyze(mine)) != want) mismatches[i]++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace trovix::analysis::analyzer::standard
