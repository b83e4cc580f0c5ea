#include "engine/analysis/freq.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace trovix::analysis {
namespace {

using ::testing::ElementsAre;

// A stream over `text` split at blanks, positions from 1, terms viewing
// `text` the way a tokenizer's do.
TokenStream Words(std::string& text) {
  TokenStream s;
  size_t start = 0;
  int64_t position = 1;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      s.Add({.Start = static_cast<int64_t>(start),
             .End = static_cast<int64_t>(end),
             .Term = {text.data() + start, end - start},
             .Position = position++});
    }
    start = end + 1;
  }
  return s;
}

// term -> (frequency, positions of its locations in list order)
std::map<std::string, std::pair<int64_t, std::vector<int64_t>>> Summary(
    const TokenFrequencies& f) {
  std::map<std::string, std::pair<int64_t, std::vector<int64_t>>> out;
  for (const auto& [term, freq] : f) {
    EXPECT_EQ(freq.Term, term);
    auto& entry = out[term];
    entry.first = freq.Frequency();
    for (const TokenLocation* l : freq.Locations) {
      entry.second.push_back(l->Position);
    }
  }
  return out;
}

TEST(TokenFrequencyTest, CountsTermsWithAndWithoutLocations) {
  using S = std::map<std::string, std::pair<int64_t, std::vector<int64_t>>>;
  struct Case {
    const char* name;
    std::string text;
    bool vectors;
    S want;
  };
  const std::vector<Case> cases = {
      {"empty", "", true, {}},
      {"repeat with vectors",
       "a b a",
       true,
       {{"a", {2, {1, 3}}}, {"b", {1, {2}}}}},
      {"repeat without vectors",
       "a b a",
       false,
       {{"a", {2, {}}}, {"b", {1, {}}}}},
      {"multi-byte terms",
       "été ete été été",
       true,
       {{"été", {3, {1, 3, 4}}}, {"ete", {1, {2}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    TokenStream tokens = Words(text);
    TokenFrequencies f = TokenFrequency(tokens, {}, c.vectors);
    EXPECT_EQ(Summary(f), c.want);
  }
}

TEST(TokenFrequencyTest, LocationsCarryOffsetsAndSharedArrayPositions) {
  std::string text = "x yy x";
  TokenStream tokens = Words(text);
  std::vector<uint64_t> positions = {4, 2};
  TokenFrequencies f = TokenFrequency(tokens, positions, true);
  positions[0] = 99;  // the map keeps its own copy

  const TokenFreq* x = f.Find("x");
  ASSERT_NE(x, nullptr);
  ASSERT_EQ(x->Locations.size(), 2u);
  const TokenLocation& second = *x->Locations[1];
  EXPECT_EQ(second.Start, 5);
  EXPECT_EQ(second.End, 6);
  EXPECT_EQ(second.Position, 3);
  EXPECT_EQ(second.Field, "");
  EXPECT_THAT(second.ArrayPositions, ElementsAre(4, 2));
  // One copy shared by every location of the call.
  EXPECT_EQ(x->Locations[0]->ArrayPositions.data(),
            f.Find("yy")->Locations[0]->ArrayPositions.data());
}

TEST(TokenFrequencyTest, TermsOutliveTheAnalysedBuffer) {
  auto text = std::make_unique<std::string>("alpha beta alpha");
  TokenStream tokens = Words(*text);
  TokenFrequencies f = TokenFrequency(tokens, {}, false);
  text->assign(text->size(), 'Z');  // a filter or caller reusing the buffer
  text.reset();
  tokens = TokenStream();
  EXPECT_EQ(Summary(f),
            (decltype(Summary(f)){{"alpha", {2, {}}}, {"beta", {1, {}}}}));
}

class MergeAllTest : public ::testing::Test {
 protected:
  // Frequencies with term vectors over `text`; the text is kept alive by the
  // fixture only as long as the test, but the maps do not need it.
  TokenFrequencies Freqs(const char* text) {
    texts_.push_back(std::make_unique<std::string>(text));
    TokenStream tokens = Words(*texts_.back());
    return TokenFrequency(tokens, {}, true);
  }

 private:
  std::vector<std::unique_ptr<std::string>> texts_;
};

TEST_F(MergeAllTest, AppendsKnownTermsAndSharesLocationsOfNewOnes) {
  TokenFrequencies all = Freqs("a b");
  TokenFrequencies title = Freqs("b c b");
  const TokenLocation* title_c = title.Find("c")->Locations[0];

  all.MergeAll("title", title);

  EXPECT_EQ(Summary(all), (decltype(Summary(all)){
                              {"a", {1, {1}}},
                              {"b", {3, {2, 1, 3}}},
                              {"c", {1, {2}}},
                          }));
  // New entry: a separate list holding the same records.
  const TokenFreq* c = all.Find("c");
  EXPECT_NE(&c->Locations, &title.Find("c")->Locations);
  EXPECT_EQ(c->Locations[0], title_c);
  // Every incoming location now names the remote field, seen from both maps;
  // the receiver's own locations are untouched.
  for (const TokenLocation* l : title.Find("b")->Locations) {
    EXPECT_EQ(l->Field, "title");
  }
  EXPECT_EQ(title_c->Field, "title");
  EXPECT_EQ(all.Find("a")->Locations[0]->Field, "");
  EXPECT_EQ(all.Find("b")->Locations[0]->Field, "");
}

TEST_F(MergeAllTest, MergedLocationsOutliveTheMergedMap) {
  TokenFrequencies all;
  {
    TokenFrequencies body = Freqs("x y x");
    TokenFrequencies nested;
    nested.MergeAll("body", body);
    all.MergeAll("nested", nested);
  }
  // Read after both sources are gone (a sanitizer build would catch a
  // dangling record).
  const TokenFreq* x = all.Find("x");
  ASSERT_NE(x, nullptr);
  ASSERT_EQ(x->Locations.size(), 2u);
  EXPECT_EQ(x->Locations[1]->Position, 3);
  EXPECT_EQ(x->Locations[1]->Field, "nested");
  EXPECT_EQ(x->Term, "x");
}

TEST_F(MergeAllTest, MergingAMapIntoItselfDoublesIt) {
  TokenFrequencies f = Freqs("a b a");
  f.MergeAll("self", f);
  EXPECT_EQ(Summary(f), (decltype(Summary(f)){{"a", {4, {1, 3, 1, 3}}},
                                              {"b", {2, {2, 2}}}}));
}

}  // namespace
}  // namespace trovix::analysis
