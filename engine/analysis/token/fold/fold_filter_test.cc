/*
 * Tests the two in-place term filters of this directory, diacritic folding and ignorable removal.
 * Table tests call the single-term functions directly, and a last test sends the same kind of
 * stream through both filters to check what happens to a token that loses its whole term.
 */
#include "engine/analysis/token/fold/fold_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/analysis/token/fold/ignorable_filter.h"

namespace trovix::analysis::token::fold {
namespace {

// Shared by both table tests. The strings are std::string so that a case can hold a deliberately
// incomplete UTF-8 sequence with an explicit length.
struct Case {
  const char* name;
  std::string in;
  std::string want;
};

TEST(FoldFilterTest, FoldsToBaseLetters) {
  const Case cases[] = {
      {"ascii unchanged", "cafe", "cafe"},
      {"precomposed", "caf\u00e9", "cafe"},
      {"decomposed", "cafe\u0301", "cafe"},
      {"several marks",
       "\u00e0\u00e2\u00e4\u00e9\u00e8\u00ea\u00eb\u00ee\u00ef"
       "\u00f4\u00f6\u00f9\u00fb\u00fc\u00ff\u00e7",
       "aaaeeeeiioouuuyc"},
      {"capitals keep their case", "\u00c9T\u00c9", "ETE"},
      {"ligatures", "c\u0153ur \u00e6 \u0152 \u00c6", "coeur ae OE AE"},
      {"stacked marks", "e\u0301\u0302x", "ex"},
      {"lone mark", "\u0301", ""},
      {"three-byte letter with mark", "\u1ea1", "a"},  // ạ
      {"greek tonos", "\u03ac", "\u03b1"},
      // No mark in the decomposition: the character stays (Hangul would
      // otherwise fall apart into jamo).
      {"hangul syllable stays", "\ud55c", "\ud55c"},
      {"letters without decomposition stay", "\u00df\u00f8\u0142",
       "\u00df\u00f8\u0142"},
      {"invalid bytes stay", std::string("a\xff\xc3", 3),
       std::string("a\xff\xc3", 3)},
      {"replacement character stays", "\ufffd", "\ufffd"},
      {"emoji stays", "\U0001F600", "\U0001F600"},
  };
  FoldFilter filter;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buf = c.in;
    std::span<char> out = filter.FoldTerm(buf);
    EXPECT_EQ(std::string(out.data(), out.size()), c.want);
    // Pins the in-place contract: the result starts at the buffer's first byte, even for the lone
    // mark, whose result has length zero.
    EXPECT_EQ(out.data(), buf.data());
  }
}

TEST(IgnorablesFilterTest, DropsDefaultIgnorables) {
  const Case cases[] = {
      {"ascii unchanged", "cafe", "cafe"},
      {"soft hyphen", "ca\u00adf\u00e9", "caf\u00e9"},
      {"direction marks", "\u200eabc\u200f", "abc"},
      {"zero-width joiners and space", "a\u200db\u200cc\u200bd", "abcd"},
      {"word joiner and byte order mark", "a\u2060b\ufeff", "ab"},
      {"variation selector", "a\ufe0fb", "ab"},
      {"only ignorables", "\u00ad\u200d", ""},
      {"accents stay", "\u00e9t\u00e9", "\u00e9t\u00e9"},
      {"invalid bytes stay", std::string("\xe2\x80", 2),
       std::string("\xe2\x80", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buf = c.in;
    // Called as a free function, since dropping ignorables needs no table or filter object, unlike
    // FoldTerm above.
    std::span<char> out = DropIgnorables(buf);
    EXPECT_EQ(std::string(out.data(), out.size()), c.want);
  }
}

// A term that folds or drops to nothing leaves the stream; the others keep
// their positions and offsets.
TEST(FoldFiltersTest, EmptiedTokensLeaveTheStream) {
  for (bool fold : {true, false}) {
    SCOPED_TRACE(fold ? "fold" : "ignorables");
    // Each filter gets a middle term that it removes entirely: a combining mark of two bytes for
    // folding, a zero-width joiner of three bytes for the other.
    const std::string mid = fold ? "\u0301" : "\u200d";
    std::string text = "a " + mid + " \u00e9";
    TokenStream stream;
    // Start and size of the three terms. With mid at offset 2 and a space after it, the last
    // letter begins at 3 + mid.size(): 5 when folding, 6 otherwise. It takes two bytes.
    const std::vector<std::pair<size_t, size_t>> spans = {
        {0, 1}, {2, mid.size()}, {3 + mid.size(), 2}};
    int64_t position = 1;
    for (auto [start, size] : spans) {
      Token t;
      t.Term = std::span<char>(text.data() + start, size);
      t.Start = static_cast<int64_t>(start);
      t.End = static_cast<int64_t>(start + size);
      t.Position = position++;
      // Add copies the record but not the term bytes, so text has to outlive the stream and is
      // declared before it.
      stream.Add(t);
    }
    FoldFilter fold_filter;
    IgnorablesFilter ignorables_filter;
    TokenStream out = fold ? fold_filter.Filter(std::move(stream))
                           : ignorables_filter.Filter(std::move(stream));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].text(), "a");
    // Only folding touches the accent; the ignorables filter must hand it back unchanged.
    EXPECT_EQ(out[1].text(), fold ? "e" : "\u00e9");
    // Position 3 directly after position 1: the gap left by the dropped token is not closed.
    EXPECT_EQ(out[1].Position, 3);
    EXPECT_EQ(out[1].Start, static_cast<int64_t>(3 + mid.size()));
  }
}

}  // namespace
}  // namespace trovix::analysis::token::fold
