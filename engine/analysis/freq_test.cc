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

// Merges that outgrow the receiver's first index and location lists, over
// terms of every length the hash reads differently (empty, under 4, 4 to 8,
// past 8 bytes, bytes >= 0x80), checked against counts kept in a std::map:
// each field's own statistics, then the composite after every merge.
TEST_F(MergeAllTest, ManyFieldsIntoOneMatchTheirSums) {
  const std::vector<std::string> vocabulary = {"a",
                                               "b",
                                               "ab",
                                               "ba",
                                               "abc",
                                               "abcd",
                                               "abce",
                                               "dcba",
                                               "positionn",
                                               "positionm",
                                               "positionnâmes",
                                               "crédibiliserions",
                                               "été",
                                               "\xff\xfe",
                                               "0123456789abcdef0",
                                               "0123456789abcdef1"};
  using S = std::map<std::string, std::pair<int64_t, std::vector<int64_t>>>;
  struct Case {
    const char* name;
    size_t fields;
    size_t words_per_field;
  };
  const std::vector<Case> cases = {
      {"one field", 1, 7},
      {"few small fields", 3, 2},
      {"many fields past the first index", 40, 9},
      {"one long field then short ones", 12, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenFrequencies all;
    S want_all;
    std::vector<TokenFrequencies> fields;
    uint64_t next = 7;
    for (size_t f = 0; f < c.fields; ++f) {
      const size_t words =
          f == 0 ? c.words_per_field : 1 + c.words_per_field % (f + 3);
      std::string text;
      S want;
      for (size_t w = 0; w < words; ++w) {
        next = next * 6364136223846793005ull + 1442695040888963407ull;
        // Fields after the first also bring terms no earlier field had.
        std::string term = vocabulary[(next >> 33) % vocabulary.size()];
        if (f > 0 && w % 2 == 1) term += "_" + std::to_string(f);
        if (!text.empty()) text += ' ';
        text += term;
        auto& entry = want[term];
        ++entry.first;
        entry.second.push_back(static_cast<int64_t>(w + 1));
      }
      fields.push_back(Freqs(text.c_str()));
      EXPECT_EQ(Summary(fields.back()), want);
      all.MergeAll("f" + std::to_string(f), fields.back());
      for (const auto& [term, entry] : want) {
        auto& sum = want_all[term];
        sum.first += entry.first;
        sum.second.insert(sum.second.end(), entry.second.begin(),
                          entry.second.end());
      }
      EXPECT_EQ(Summary(all), want_all);
    }
    EXPECT_EQ(all.size(), want_all.size());
    for (const auto& [term, entry] : want_all) {
      const TokenFreq* found = all.Find(term);
      ASSERT_NE(found, nullptr) << term;
      EXPECT_EQ(found->Term, term);
      EXPECT_EQ(found->Frequency(), entry.first);
    }
    EXPECT_EQ(all.Find("never seen"), nullptr);
    // The merged locations name their source fields in merge order.
    for (const auto& [term, freq] : all) {
      ASSERT_EQ(freq.Locations.size(), static_cast<size_t>(freq.Frequency()));
      for (size_t i = 1; i < freq.Locations.size(); ++i) {
        EXPECT_LE(std::stoi(freq.Locations[i - 1]->Field.substr(1)),
                  std::stoi(freq.Locations[i]->Field.substr(1)));
      }
    }
    // Moving the map keeps every entry, key and location where it was.
    const TokenFreq* before = all.Find(all.begin()->first);
    TokenFrequencies moved = std::move(all);
    EXPECT_EQ(moved.Find(moved.begin()->first), before);
    EXPECT_EQ(Summary(moved), want_all);
    EXPECT_TRUE(all.empty());
  }
}

TEST(TokenFrequencyTest, EmptyAndRepeatedTermsOfManyTokens) {
  // 1000 tokens of three terms, one of them empty (a filter may empty a
  // term): every entry's list is its exact slice of the shared array.
  TokenStream s;
  std::string text(2000, 'x');
  for (int64_t i = 0; i < 1000; ++i) {
    const size_t len = static_cast<size_t>(i % 3);
    s.Add({.Start = i,
           .End = i + 1,
           .Term = {text.data(), len},
           .Position = i + 1});
  }
  TokenFrequencies f = TokenFrequency(s, {}, true);
  ASSERT_EQ(f.size(), 3u);
  for (size_t len = 0; len < 3; ++len) {
    SCOPED_TRACE(len);
    const TokenFreq* t = f.Find(std::string(len, 'x'));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Term, std::string(len, 'x'));
    EXPECT_EQ(t->Frequency(), len == 0 ? 334 : 333);
    ASSERT_EQ(t->Locations.size(), static_cast<size_t>(t->Frequency()));
    for (size_t i = 0; i < t->Locations.size(); ++i) {
      EXPECT_EQ(t->Locations[i]->Position,
                static_cast<int64_t>(3 * i + len + 1));
    }
  }
}

}  // namespace
}  // namespace trovix::analysis
