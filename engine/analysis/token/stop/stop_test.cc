/*
 * Tests the stop filter directly, through its constructor and through the registry. Stream builds
 * input tokens with known positions and TermsAndPositions flattens a result into pairs, so one
 * comparison shows both which words survived and that they were not renumbered. The later tests
 * compare whole error messages, which pins down the layer each failure comes from.
 */
#include "engine/analysis/token/stop/stop.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/registry/cache.h"

namespace trovix::analysis::token::stop {
namespace {

// A stream of the given words at positions 1, 2, ..., with terms in the
// stream's own storage.
TokenStream Stream(const std::vector<std::string>& words) {
  TokenStream s;
  // Offsets are laid out as if one byte separated the words: {"the", "cat"} gives 0-3 at position
  // 1 and 4-7 at position 2.
  int64_t offset = 0, position = 1;
  for (const std::string& w : words) {
    s.Add({.Start = offset,
           .End = offset + static_cast<int64_t>(w.size()),
           .Term = s.CopyBytes(w),
           .Position = position++});
    offset += static_cast<int64_t>(w.size()) + 1;
  }
  return s;
}

std::vector<std::pair<std::string, int64_t>> TermsAndPositions(
    const TokenStream& s) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const Token* t : s)
    out.emplace_back(std::string(t->text()), t->Position);
  return out;
}

TEST(StopTokensFilterTest, DropsListedTermsAndKeepsPositionsOfTheRest) {
  auto words = NewTokenMap();
  words->LoadLine("a the don't");
  const StopTokensFilter filter(words);
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::pair<std::string, int64_t>> want;
  };
  // In the gaps case "cat" and "hat" are the second and fifth of six words and keep those numbers.
  // The exact-match case tries a different letter case, a typographic apostrophe (three bytes in
  // UTF-8) and a longer word that starts with a stop word.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"only stop words", {"the", "a"}, {}},
      {"gaps stay in positions",
       {"the", "cat", "a", "a", "hat", "the"},
       {{"cat", 2}, {"hat", 5}}},
      {"matching is exact",
       {"The", "don't", "don\u2019t", "them"},
       {{"The", 1}, {"don\u2019t", 3}, {"them", 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenStream in = Stream(c.in);
    // Taken before the move, since `in` must not be relied on afterwards.
    const Token* first = in.empty() ? nullptr : in.tokens()[0];
    TokenStream out = filter.Filter(std::move(in));
    EXPECT_EQ(TermsAndPositions(out), c.want);
    // Kept tokens are the same records, not copies.
    if (!c.want.empty() && c.want[0].second == 1) {
      // Positions start at 1, so a first result at position 1 means the first input token was kept
      // and its pointer must be the one saved above.
      EXPECT_EQ(out.tokens()[0], first);
    }
  }
}

TEST(StopTokensFilterTest, ConstructorNeedsAStringMapNameItCanBuild) {
  // The map has to be registered under this name before the "known map" case asks the cache for
  // it.
  registry::RegisterTokenMap(
      "stop_test_words",
      [](const registry::Config&,
         registry::Cache&) -> errors::Result<std::shared_ptr<const TokenMap>> {
        auto m = NewTokenMap();
        m->AddToken("zap");
        return std::shared_ptr<const TokenMap>(m);
      });
  registry::Cache cache;
  struct Case {
    const char* name;
    registry::Config config;
    std::string want_error;  // empty: success
  };
  // The default config is not a JSON object and the number 1 is not a string, so both stop at the
  // constructor's own checks. "nope" passes them and fails in the cache, whose message gets the
  // constructor's prefix.
  const std::vector<Case> cases = {
      {"absent", registry::Config(), "must specify stop_token_map"},
      {"not a string", registry::Config{{"stop_token_map", 1}},
       "must specify stop_token_map"},
      {"unknown map", registry::Config{{"stop_token_map", "nope"}},
       "error building stop words filter: no token map with name or type "
       "'nope' registered"},
      {"known map", registry::Config{{"stop_token_map", "stop_test_words"}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = StopTokensFilterConstructor(c.config, cache);
    if (!c.want_error.empty()) {
      EXPECT_EQ(f.status().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(f.ok()) << f.status().message();
    // The word list is a temporary that dies with this statement; the terms stay readable because
    // Stream copied them into the stream's storage.
    TokenStream out = (*f)->Filter(Stream({"zip", "zap"}));
    EXPECT_EQ(TermsAndPositions(out),
              (std::vector<std::pair<std::string, int64_t>>{{"zip", 1}}));
  }
}

TEST(StopTokensFilterTest, RegisteredAsStopTokensThroughTheCache) {
  RegisterStopComponents();
  RegisterStopComponents();  // idempotent
  registry::Cache cache;
  // The inner prefix comes from the stop constructor, so seeing it inside the cache's own prefix
  // shows that the type name led there.
  auto f = cache.DefineTokenFilter(
      "my_stop", {{"type", "stop_tokens"}, {"stop_token_map", "absent_map"}});
  EXPECT_EQ(f.status().message(),
            "error building token filter: error building stop words filter: "
            "no token map with name or type 'absent_map' registered");
}

}  // namespace
}  // namespace trovix::analysis::token::stop
