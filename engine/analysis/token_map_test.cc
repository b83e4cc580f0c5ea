/*
 * Tests a word set that is filled from bytes, from a file or word by word, and then asked for
 * exact membership. Loaded text is read back through words(), while the tests that add words one
 * at a time ask Contains and size. Every test builds its own maps, so none depends on another
 * having run.
 */
#include "engine/analysis/token_map.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace trovix::analysis {
namespace {

// Sorts the words into a set, so comparisons do not depend on the order in which the map lists
// them.
std::set<std::string> Words(const TokenMap& m) {
  return {m.words().begin(), m.words().end()};
}

TEST(TokenMapTest, LoadBytesParsesWordsAndComments) {
  struct Case {
    const char* name;
    std::string data;
    std::set<std::string> want;
  };
  // A bar or a hash starts a comment that runs to the end of its line, whichever comes first: "a #
  // b | c" yields only a.
  const std::vector<Case> cases = {
      {"empty text", "", {}},
      {"two words, a bar and a third", "one two | three\n", {"one", "two"}},
      {"hash glued to a word", "alpha#beta\n", {"alpha"}},
      {"hash before bar", "a # b | c\n", {"a"}},
      {"bar before hash", "a | b # c\n", {"a"}},
      {"last line without line feed", "x\ny", {"x", "y"}},
      {"blank and comment-only lines", "\n   \n| note\n# note\nz\n", {"z"}},
      {"tabs, CR and unicode spaces",
       "a\tb\r\nc\u00A0d\u3000e\u2009f\n",
       {"a", "b", "c", "d", "e", "f"}},
      {"case kept, duplicates merged",
       "Don't don't\ndon't\n",
       {"Don't", "don't"}},
      {"non-breaking-looking bytes that are not white space",
       "caf\u00E9 \u00C2x\n",
       {"caf\u00E9", "\u00C2x"}},
      {"invalid UTF-8 stays inside words",
       "a\xC2 b\xE2\x80\n",
       {"a\xC2", "b\xE2\x80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenMap m;
    EXPECT_TRUE(m.LoadBytes(c.data).ok());
    EXPECT_EQ(Words(m), c.want);
  }
}

TEST(TokenMapTest, LinesLongerThanAnyBufferAreLoadedWhole) {
  std::string long_word(10000, 'w');
  TokenMap m;
  ASSERT_TRUE(m.LoadBytes("a " + long_word + " b\nc").ok());
  EXPECT_EQ(Words(m), (std::set<std::string>{"a", long_word, "b", "c"}));
}

TEST(TokenMapTest, ContainsAnswersExactlyForEveryLengthAndFirstByte) {
  // Words that share a length and first byte with others, words beyond the
  // longest length tracked individually, the empty word and a high first
  // byte.
  const std::string long_a(40, 'a'), long_b(35, 'a');
  TokenMap m;
  for (const std::string& w :
       {std::string("the"), std::string("tho"), long_a, std::string(""),
        std::string("\xC3\xA9t\xC3\xA9")}) {
    m.AddToken(w);
  }
  struct Case {
    std::string word;
    bool want;
  };
  // The misses are close: "thy" shares length and first byte with "the", long_b is a 35-byte
  // prefix of the stored 40-byte word, and the last entry differs from a stored word only in its
  // final byte.
  const std::vector<Case> cases = {
      {"the", true},
      {"tho", true},
      {"thy", false},
      {"The", false},
      {"th", false},
      {long_a, true},
      {long_b, false},
      {"", true},
      {"\xC3\xA9t\xC3\xA9", true},
      {"\xC3\xA9t\xC3\xA0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(m.Contains(c.word), c.want);
  }
  EXPECT_FALSE(TokenMap().Contains(""));
}

TEST(TokenMapTest, LargeMapsAndCopiesAnswerLikeTheirWords) {
  auto original = std::make_unique<TokenMap>();
  for (int i = 0; i < 5000; ++i) original->AddToken("w" + std::to_string(i));
  TokenMap copy = *original;
  TokenMap assigned;
  // Present before the assignment, so the check on it below shows that assigning replaces the
  // words instead of merging them.
  assigned.AddToken("gone");
  assigned = *original;
  original.reset();  // the copies must not view the original's words
  for (const TokenMap* m : {&copy, &assigned}) {
    EXPECT_EQ(m->size(), 5000u);
    for (int i = 0; i < 5000; ++i) {
      ASSERT_TRUE(m->Contains("w" + std::to_string(i))) << i;
      // Probes w5000 to w9999, which match the stored w1000 to w4999 in length and first byte.
      ASSERT_FALSE(m->Contains("w" + std::to_string(i + 5000))) << i;
    }
    EXPECT_FALSE(m->Contains("gone"));
  }
  TokenMap moved = std::move(copy);
  EXPECT_TRUE(moved.Contains("w4999"));
}

TEST(TokenMapTest, LoadFileReadsTheFileOrReportsWhyNot) {
  std::string path = testing::TempDir() + "token_map_test_words.txt";
  {
    // The inner scope closes the stream, which flushes the text before LoadFile opens the path.
    std::ofstream out(path, std::ios::binary);
    out << "first | comment\nsecond third";
  }
  TokenMap m;
  ASSERT_TRUE(m.LoadFile(path).ok());
  EXPECT_EQ(Words(m), (std::set<std::string>{"first", "second", "third"}));
  std::remove(path.c_str());

  TokenMap missing;
  // The path was removed just above, so this load must fail, name the path and leave the map
  // empty.
  errors::Status s = missing.LoadFile(path);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find(path), std::string::npos) << s.message();
  EXPECT_EQ(missing.size(), 0u);
}

}  // namespace
}  // namespace trovix::analysis
