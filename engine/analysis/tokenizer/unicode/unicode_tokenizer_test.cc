#include "engine/analysis/tokenizer/unicode/unicode_tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/registry/cache.h"
#include "engine/registry/registry.h"

namespace trovix::analysis::tokenizer::unicode {
namespace {

struct Expected {
  std::string term;
  int64_t start;
  int64_t end;
  int64_t position;
  TokenType type;
  bool operator==(const Expected&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Expected& e) {
  return os << "{" << e.term << " " << e.start << "-" << e.end << " pos "
            << e.position << " type " << static_cast<int>(e.type) << "}";
}

// Tokenizes a copy of `text`, checks that every term views exactly the input
// bytes from Start to End, and returns the tokens.
std::vector<Expected> Tokenize(std::string text) {
  UnicodeTokenizer tokenizer;
  const TokenStream stream = tokenizer.Tokenize(text);
  std::vector<Expected> out;
  for (const Token* t : stream) {
    EXPECT_GE(t->Start, 0);
    EXPECT_LE(t->End, static_cast<int64_t>(text.size()));
    EXPECT_EQ(t->Term.data(), text.data() + t->Start) << "term is not a view";
    EXPECT_EQ(static_cast<int64_t>(t->Term.size()), t->End - t->Start);
    EXPECT_FALSE(t->KeyWord);
    out.push_back(
        {std::string(t->text()), t->Start, t->End, t->Position, t->Type});
  }
  return out;
}

constexpr TokenType kAlpha = TokenType::AlphaNumeric;
constexpr TokenType kNum = TokenType::Numeric;
constexpr TokenType kIdeo = TokenType::Ideographic;

TEST(UnicodeTokenizerTest, Tokens) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<Expected> tokens;
  };
  const Case kCases[] = {
      {"empty", "", {}},
      {"only spaces and punctuation", "  ,;! « » … — 😀 ", {}},
      {"french quote",
       "L'homme a dit : « C'est l'été ! »",
       {{"L'homme", 0, 7, 1, kAlpha},
        {"a", 8, 9, 2, kAlpha},
        {"dit", 10, 13, 3, kAlpha},
        {"C'est", 19, 24, 4, kAlpha},
        {"l'été", 25, 32, 5, kAlpha}}},
      {"typographic apostrophe",
       "Don’t stop",
       {{"Don’t", 0, 7, 1, kAlpha}, {"stop", 8, 12, 2, kAlpha}}},
      {"hyphen splits",
       "peut-être",
       {{"peut", 0, 4, 1, kAlpha}, {"être", 5, 10, 2, kAlpha}}},
      {"numbers",
       "1789 et 3,5",
       {{"1789", 0, 4, 1, kNum},
        {"et", 5, 7, 2, kAlpha},
        {"3,5", 8, 11, 3, kNum}}},
      {"letters with digits", "mp3", {{"mp3", 0, 3, 1, kAlpha}}},
      {"ideographs one by one",
       "中文",
       {{"中", 0, 3, 1, kIdeo}, {"文", 3, 6, 2, kIdeo}}},
      {"katakana word", "カタカナ!", {{"カタカナ", 0, 12, 1, kIdeo}}},
      {"hiragana", "ひら", {{"ひ", 0, 3, 1, kIdeo}, {"ら", 3, 6, 2, kIdeo}}},
      {"invalid bytes split words and are dropped",
       "ab\xFF"
       "cd\xE2\x82",
       {{"ab", 0, 2, 1, kAlpha}, {"cd", 3, 5, 2, kAlpha}}},
      {"nul bytes",
       std::string("x\0y", 3),
       {{"x", 0, 1, 1, kAlpha}, {"y", 2, 3, 2, kAlpha}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Tokenize(c.input), c.tokens);
  }
}

// Long inputs cross the internal chunk capacities (1, 2, ..., 256, 256, ...)
// and the pool limit (1000 records): every token must come back, in order.
TEST(UnicodeTokenizerTest, ManyWordsKeepOrderAndPositions) {
  for (int words : {1, 2, 3, 255, 256, 257, 300, 511, 512, 2500}) {
    SCOPED_TRACE(words);
    std::string text;
    std::vector<std::string> expected;
    for (int i = 0; i < words; ++i) {
      expected.push_back("w" + std::to_string(i));
      text += expected.back();
      text += i % 7 == 0 ? ", " : " ";
    }
    const std::vector<Expected> got = Tokenize(text);
    ASSERT_EQ(got.size(), expected.size());
    for (int i = 0; i < words; ++i) {
      ASSERT_EQ(got[i].term, expected[i]) << i;
      ASSERT_EQ(got[i].position, i + 1);
    }
  }
}

// Token records come from pools of at most 1000, sized from the running
// average token length: a long text takes about one pool per thousand
// tokens, and never falls back to a record per allocation.
TEST(UnicodeTokenizerTest, LongTextsUseFewLargePools) {
  constexpr size_t kWords = 100000;
  std::string text;
  for (size_t i = 0; i < kWords; ++i) text += i % 3 ? "word " : "mot, ";
  UnicodeTokenizer tokenizer;
  const TokenStream stream = tokenizer.Tokenize(text);
  ASSERT_EQ(stream.size(), kWords);
  // Records of one pool are contiguous and in stream order.
  size_t pools = 1;
  size_t run = 1;
  size_t longest = 1;
  for (size_t i = 1; i < stream.size(); ++i) {
    if (&stream[i] == &stream[i - 1] + 1) {
      longest = std::max(longest, ++run);
    } else {
      ++pools;
      run = 1;
    }
  }
  EXPECT_LE(longest, 1000u);
  EXPECT_LE(pools, kWords / 1000 + 10);
}

// Any bytes: no crash, tokens inside the input, views of it (checked by
// Tokenize), positions counting up from 1.
TEST(UnicodeTokenizerTest, ArbitraryBytes) {
  std::mt19937 rng(7);
  // Bytes biased toward UTF-8 lead and continuation bytes and ASCII letters.
  const std::string alphabet = std::string("aZ9'.,:_ \n\r\0", 13) +
                               "\x80\xBF\xC3\xA9\xE2\x80\x99\xF0\x9F\xED\xFF";
  std::string text(1 << 20, '\0');
  for (char& c : text) c = alphabet[rng() % alphabet.size()];
  const std::vector<Expected> got = Tokenize(text);
  ASSERT_FALSE(got.empty());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].position, static_cast<int64_t>(i + 1));
    if (i > 0) {
      ASSERT_GE(got[i].start, got[i - 1].end);
    }
  }
}

TEST(UnicodeTokenizerTest, OneMegabyteWord) {
  const std::string text(1 << 20, 'a');
  const std::vector<Expected> got = Tokenize(text);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].end, 1 << 20);
}

// One shared instance, many threads: each caller gets its own stream.
TEST(UnicodeTokenizerTest, ConcurrentCallersGetIndependentStreams) {
  registry::Cache cache;
  auto built = UnicodeTokenizerConstructor(registry::Config(), cache);
  ASSERT_TRUE(built.ok());
  const std::shared_ptr<const Tokenizer> tokenizer = *built;
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string word = "t" + std::to_string(t);
      std::string text;
      for (int i = 0; i < 400; ++i) text += word + " ";
      for (int round = 0; round < 50; ++round) {
        std::string copy = text;
        const TokenStream s = tokenizer->Tokenize(copy);
        if (s.size() != 400) ++failures[t];
        for (size_t i = 0; i < s.size(); ++i) {
          if (s[i].text() != word || s[i].Position != int64_t(i) + 1) {
            ++failures[t];
          }
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
}

TEST(UnicodeTokenizerTest, RegistersOnceUnderItsName) {
  RegisterUnicodeTokenizer();
  RegisterUnicodeTokenizer();  // a second call must not register a duplicate
  const registry::TokenizerConstructor ctor =
      registry::TokenizerConstructorByName("unicode");
  ASSERT_TRUE(ctor);
  registry::Cache cache;
  auto a = ctor(registry::Config(), cache);
  auto b = UnicodeTokenizerConstructor(registry::Config(), cache);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->get(), b->get()) << "one shared instance";
}

}  // namespace
}  // namespace trovix::analysis::tokenizer::unicode
