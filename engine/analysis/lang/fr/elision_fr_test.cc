/*
 * Tests the cutting of single terms through a table, then the filter's effect on a small stream,
 * where offsets must stay and empty terms must go.
 */
#include "engine/analysis/lang/fr/elision_fr.h"

#include <gtest/gtest.h>

#include <string>

namespace trovix::analysis::lang::fr {
namespace {

TEST(RemoveElisionTest, CutsTheElidedFront) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The unchanged words stop at different points: the apostrophe of "aujourd'hui" is at index 7,
  // past the scan, while "presqu" and "prud" are within it but not in the list. "l'" and "l'''"
  // are cut to their very end and give an empty term.
  const Case cases[] = {
      {"l'argent", "argent"},
      {"d'explication", "explication"},
      {"L'Homme", "Homme"},
      {"QU'il", "il"},
      {"j'ai", "ai"},
      {"m'a", "a"},
      {"n'est", "est"},
      {"s'il", "il"},
      {"t'as", "as"},
      {"c'est", "est"},
      {"jusqu'\u00e0", "\u00e0"},
      {"Lorsqu'elle", "elle"},
      {"puisqu'on", "on"},
      {"quoiqu'il", "il"},
      {"qu'aujourd'hui", "aujourd'hui"},  // only the first apostrophe
      {"aujourd'hui", "aujourd'hui"},     // not an elided word
      {"presqu'\u00eele", "presqu'\u00eele"},
      {"prud'homme", "prud'homme"},
      {"argent", "argent"},
      {"'argent", "'argent"},  // nothing before the apostrophe
      {"x'y", "x'y"},
      {"l\u2019argent", "l\u2019argent"},  // the apostrophe filter comes first
      {"l'", ""},
      {"l''argent", "argent"},
      {"l'''", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // RemoveElision takes a span of mutable chars, so the const case needs a writable copy.
    std::string buf = c.in;
    std::span<char> out = RemoveElision(buf);
    EXPECT_EQ(std::string(out.data(), out.size()), c.want);
  }
}

TEST(ElisionFilterTest, KeepsOffsetsAndDropsBareElisions) {
  std::string text = "l'argent l'";
  TokenStream stream;
  Token a;
  a.Term = std::span<char>(text.data(), 8);
  a.Start = 0;
  a.End = 8;
  a.Position = 1;
  Token b;
  b.Term = std::span<char>(text.data() + 9, 2);
  b.Start = 9;
  b.End = 11;
  b.Position = 2;
  stream.Add(a);
  stream.Add(b);
  ElisionFilter filter;
  TokenStream out = filter.Filter(std::move(stream));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text(), "argent");
  // The term is now 6 bytes, but the offsets still span the 8 bytes of "l'argent" in the source
  // text.
  EXPECT_EQ(out[0].Start, 0);
  EXPECT_EQ(out[0].End, 8);
}

}  // namespace
}  // namespace trovix::analysis::lang::fr
