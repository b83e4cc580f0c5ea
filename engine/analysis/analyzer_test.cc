#include "engine/analysis/analyzer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

namespace trovix::analysis {
namespace {

// Splits at blanks; terms view the input.
class BlankTokenizer : public Tokenizer {
 public:
  TokenStream Tokenize(std::span<char> input) const override {
    TokenStream s;
    size_t start = 0;
    int64_t position = 1;
    while (start < input.size()) {
      size_t end = start;
      while (end < input.size() && input[end] != ' ') ++end;
      if (end > start) {
        s.Add({.Start = static_cast<int64_t>(start),
               .End = static_cast<int64_t>(end),
               .Term = input.subspan(start, end - start),
               .Position = position++});
      }
      start = end + 1;
    }
    return s;
  }
};

// Upper-cases terms in place.
class UpperFilter : public TokenFilter {
 public:
  TokenStream Filter(TokenStream input) const override {
    for (Token* t : input) {
      for (char& c : t->Term) c = static_cast<char>(std::toupper(c));
    }
    return input;
  }
};

// Appends `suffix` to every term in new storage of the stream.
class SuffixFilter : public TokenFilter {
 public:
  explicit SuffixFilter(std::string suffix) : suffix_(std::move(suffix)) {}
  TokenStream Filter(TokenStream input) const override {
    for (Token* t : input) {
      std::string grown = std::string(t->text()) + suffix_;
      t->Term = input.CopyBytes(grown);
    }
    return input;
  }

 private:
  std::string suffix_;
};

// Replaces the input by a fresh buffer with every 'x' doubled.
class DoubleXCharFilter : public CharFilter {
 public:
  std::span<char> Filter(std::span<char> input,
                         TokenStream& storage) const override {
    std::string out;
    for (char c : input) {
      out += c;
      if (c == 'x') out += c;
    }
    return storage.CopyBytes(out);
  }
};

std::vector<std::string> Terms(const TokenStream& s) {
  std::vector<std::string> out;
  for (const Token* t : s) out.emplace_back(t->text());
  return out;
}

TEST(AnalyzerTest, RunsCharFiltersTokenizerAndFiltersInOrder) {
  Analyzer a{.CharFilters = {std::make_shared<DoubleXCharFilter>()},
             .Tokenizer = std::make_shared<BlankTokenizer>(),
             .TokenFilters = {std::make_shared<SuffixFilter>("-s"),
                              std::make_shared<UpperFilter>()}};
  std::string text = "ax b";
  TokenStream s = a.Analyze(text);
  // The suffix is added before upper-casing, so it is upper-cased too; the
  // char filter's buffer outlives the call with the stream.
  EXPECT_EQ(Terms(s), (std::vector<std::string>{"AXX-S", "B-S"}));
  EXPECT_EQ(s[1].Start, 4);
  EXPECT_EQ(text, "ax b");  // the char filter wrote elsewhere
}

TEST(AnalyzerTest, InPlaceFiltersRewriteTheCallersBufferButNotACopy) {
  Analyzer a{.CharFilters = {},
             .Tokenizer = std::make_shared<BlankTokenizer>(),
             .TokenFilters = {std::make_shared<UpperFilter>()}};
  std::string text = "hello world";
  TokenStream direct = a.Analyze(text);
  EXPECT_EQ(text, "HELLO WORLD");
  EXPECT_EQ(direct[0].Term.data(), text.data());  // no copy was made

  std::string query = "keep me";
  TokenStream copied = a.AnalyzeCopy(query);
  EXPECT_EQ(query, "keep me");
  EXPECT_EQ(Terms(copied), (std::vector<std::string>{"KEEP", "ME"}));
}

TEST(AnalyzerTest, EmptyInputGivesEmptyStream) {
  Analyzer a{.CharFilters = {},
             .Tokenizer = std::make_shared<BlankTokenizer>(),
             .TokenFilters = {std::make_shared<UpperFilter>()}};
  EXPECT_TRUE(a.AnalyzeCopy("").empty());
}

}  // namespace
}  // namespace trovix::analysis
