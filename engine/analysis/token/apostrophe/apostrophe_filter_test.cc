/*
 * Checks the apostrophe rewrite at two levels: a table of single strings run through
 * UnifyApostrophes, then a hand-built three-token stream run through the filter. The stream test
 * covers what the string table cannot, namely the token records and the removal of emptied tokens.
 */
#include "engine/analysis/token/apostrophe/apostrophe_filter.h"

#include <gtest/gtest.h>

#include <string>

namespace trovix::analysis::token::apostrophe {
namespace {

TEST(UnifyApostrophesTest, EveryLookAlikeBecomesTheAsciiApostrophe) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"ascii unchanged", "c'est", "c'est"},
      {"right single quote", "c\u2019est", "c'est"},
      {"left single quote", "l\u2018\u00e9t\u00e9", "l'\u00e9t\u00e9"},
      {"reversed quote", "d\u201bici", "d'ici"},
      {"prime", "l\u2032ami", "l'ami"},
      {"modifier letter", "l\u02bcami", "l'ami"},
      {"fullwidth", "l\uff07ami", "l'ami"},
      {"several inside", "a\u2019\u2019b", "a''b"},
      // Apostrophes at the ends are quotation marks.
      {"ends trimmed", "\u2019a\u2019\u2019b\u02bc", "a''b"},
      {"ascii ends trimmed", "'l'ami'", "l'ami"},
      {"modifier letter in front", "\u02bcami", "ami"},
      {"apostrophes only", "'\u2019\u02bc", ""},
      // Neighbours of the look-alikes share lead bytes but stay.
      {"double quote stays", "a\u201cb", "a\u201cb"},
      {"other E2 80 character stays", "a\u2014b", "a\u2014b"},
      {"accents stay", "\u00e9t\u00e9", "\u00e9t\u00e9"},
      {"truncated sequence stays", std::string("a\xe2\x80", 3),
       std::string("a\xe2\x80", 3)},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call rewrites its argument in place and returns a view into it, so a mutable copy is
    // passed and must stay alive until the comparison.
    std::string buf = c.in;
    std::span<char> out = UnifyApostrophes(buf);
    EXPECT_EQ(std::string(out.data(), out.size()), c.want);
  }
}

TEST(ApostropheFilterTest, RewritesEveryTokenKeepsOffsetsAndDropsEmptied) {
  // Byte layout behind the numbers below: the first word takes 1 + 3 + 3 = 7 bytes, the second
  // starts at 8 and takes 9, and the lone U+02BC fills bytes 18 and 19.
  std::string text = "c\u2019est l\u2019\u00e9t\u00e9 \u02bc";
  TokenStream stream;
  Token a;
  a.Term = std::span<char>(text.data(), 7);
  a.Start = 0;
  a.End = 7;
  a.Position = 1;
  Token b;
  b.Term = std::span<char>(text.data() + 8, 9);
  b.Start = 8;
  b.End = 17;
  b.Position = 2;
  Token c;
  c.Term = std::span<char>(text.data() + 18, 2);
  c.Start = 18;
  c.End = 20;
  c.Position = 3;
  stream.Add(a);
  stream.Add(b);
  stream.Add(c);
  ApostropheFilter filter;
  TokenStream out = filter.Filter(std::move(stream));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text(), "c'est");
  EXPECT_EQ(out[1].text(), "l'\u00e9t\u00e9");
  // Offsets still describe the input: End stays 17 although the term has shrunk from 9 bytes to 7.
  EXPECT_EQ(out[1].Start, 8);
  EXPECT_EQ(out[1].End, 17);
  EXPECT_EQ(out[1].Position, 2);
}

}  // namespace
}  // namespace trovix::analysis::token::apostrophe
