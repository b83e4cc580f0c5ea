/*
 * Checks how tokens are rendered as text and JSON, and how long their records live when a stream
 * is moved or its storage adopted. A Term is a view, so the rendering tests keep the viewed string
 * alive beside the token. The stream tests keep raw Token pointers and read through them after the
 * move.
 */
#include "engine/analysis/token.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace trovix::analysis {
namespace {

TEST(TokenTest, StringRendersAllFieldsWithTypeNumber) {
  // Each é takes two bytes in UTF-8, so the term is five bytes long, matching End - Start = 8 - 3.
  std::string bytes = "été";
  Token t{.Start = 3,
          .End = 8,
          .Term = {bytes.data(), bytes.size()},
          .Position = 2,
          .Type = TokenType::Numeric};
  EXPECT_EQ(t.String(), "Start: 3  End: 8  Position: 2  Token: été  Type: 2");
}

TEST(TokenTest, JsonUsesLowerCaseKeysAndSurvivesInvalidUtf8) {
  std::string bytes = "ab\xff";
  TokenStream s;
  s.Add({.Start = 0,
         .End = 3,
         .Term = {bytes.data(), 2},
         .Position = 1,
         .Type = TokenType::Ideographic,
         .KeyWord = true});
  // This term includes the 0xFF byte, which is invalid in UTF-8; the parse below would throw if it
  // were dumped raw.
  s.Add({.Start = 0, .End = 3, .Term = {bytes.data(), 3}, .Position = 2});
  nlohmann::json j = nlohmann::json::parse(s.DumpJson());
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0], (nlohmann::json{{"start", 0},
                                  {"end", 3},
                                  {"term", "ab"},
                                  {"position", 1},
                                  {"type", 1},
                                  {"keyword", true}}));
  EXPECT_EQ(j[1]["term"], "ab\xEF\xBF\xBD");  // the bad byte became U+FFFD
}

TEST(TokenStreamTest, StorageKeepsItsAddressAcrossMovesAndAdoption) {
  TokenStream a;
  std::vector<Token*> added;
  for (int i = 0; i < 3000; ++i)
    added.push_back(
        a.Add({.Start = 0, .End = 0, .Term = {}, .Position = i + 1}));
  std::span<char> bytes = a.CopyBytes("short");  // small enough for SSO
  // These four records never join the list, which stays at 3000, yet they must live on with the
  // storage.
  Token* pooled = &a.NewTokens(4)[3];
  pooled->Position = 77;

  TokenStream b = std::move(a);
  TokenStream c;
  c.AdoptStorage(std::move(b));
  // The list stays with b; the records now live as long as c.
  ASSERT_EQ(b.size(), 3000u);
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(b.tokens()[i], added[i]);
    ASSERT_EQ(added[i]->Position, i + 1);
  }
  EXPECT_EQ(std::string_view(bytes.data(), bytes.size()), "short");
  EXPECT_EQ(pooled->Position, 77);
  // Adoption hands over storage only, so c gains no list entries.
  EXPECT_TRUE(c.empty());
}

TEST(TokenStreamTest, AMovedFromStreamStartsAfresh) {
  TokenStream a;
  Token* first = a.Add({.Start = 0, .End = 0, .Term = {}, .Position = 1});
  TokenStream b = std::move(a);
  // Reusing `a` must not hand out records from the block `b` now owns.
  Token* reused = a.Add({.Start = 0, .End = 0, .Term = {}, .Position = 9});
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(first->Position, 1);
  // The slot after first is where a leftover position in the old block would place the next
  // record.
  EXPECT_NE(reused, first + 1);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].Position, 1);
}

}  // namespace
}  // namespace trovix::analysis
