/*
 * Checks the embedded English list against a second, hand-written copy, then checks the filter
 * that a cache builds from it. The first test parses the text directly, without any registration.
 * The second goes through the registries and runs three tokens through the filter, so it also
 * covers the lookup of the map by the filter constructor.
 */
#include "engine/analysis/lang/en/stop_words_en.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "engine/registry/cache.h"

namespace trovix::analysis::lang::en {
namespace {

// The English stop list, as a plain word list independent of the embedded
// text and its comments.
std::set<std::string> ExpectedWords() {
  // The pieces join into one string, so each needs its trailing blank: without it "they" and
  // "them" would become "theythem".
  std::istringstream in(
      "i me my myself we our ours ourselves you your yours yourself "
      "yourselves he him his himself she her hers herself it its itself they "
      "them their theirs themselves what which who whom this that these those "
      "am is are was were be been being have has had having do does did doing "
      "would should could ought i'm you're he's she's it's we're they're i've "
      "you've we've they've i'd you'd he'd she'd we'd they'd i'll you'll "
      "he'll she'll we'll they'll isn't aren't wasn't weren't hasn't haven't "
      "hadn't doesn't don't didn't won't wouldn't shan't shouldn't can't "
      "cannot couldn't mustn't let's that's who's what's here's there's "
      "when's where's why's how's a an the and but if or because as until "
      "while of at by for with about against between into through during "
      "before after above below to from up down in out on off over under "
      "again further then once here there when where why how all any both "
      "each few more most other some such no nor not only own same so than "
      "too very");
  std::set<std::string> words;
  for (std::string w; in >> w;) words.insert(w);
  return words;
}

TEST(EnglishStopWordsTest, LoadsExactlyTheListedWords) {
  // Guards the expected list itself: a word repeated or fused by mistake would change the size of
  // the set before the real comparison runs.
  ASSERT_EQ(ExpectedWords().size(), 174u);
  TokenMap m;
  ASSERT_TRUE(m.LoadBytes(EnglishStopWords).ok());
  EXPECT_EQ(std::set<std::string>(m.words().begin(), m.words().end()),
            ExpectedWords());
}

TEST(EnglishStopWordsTest, CacheBuildsTheFilterOverTheCachedList) {
  RegisterEnglishComponents();
  RegisterEnglishComponents();  // idempotent
  registry::Cache cache;
  // The filter is requested before any token map, so its constructor has to obtain the list
  // through the cache by itself.
  auto filter = cache.TokenFilterNamed(kStopName);
  ASSERT_TRUE(filter.ok()) << filter.status().message();
  auto words = cache.TokenMapNamed(kStopName);
  ASSERT_TRUE(words.ok());
  EXPECT_EQ((*words)->size(), 174u);

  // "us" appears in the list's text only behind a bar, so it survives only if commentary is
  // skipped; "the" and "ours" are real entries and are dropped. The terms view the string, which
  // must outlive both streams.
  TokenStream s;
  std::string text = "us the ours";
  s.Add({.Start = 0, .End = 2, .Term = {text.data(), 2}, .Position = 1});
  s.Add({.Start = 3, .End = 6, .Term = {text.data() + 3, 3}, .Position = 2});
  s.Add({.Start = 7, .End = 11, .Term = {text.data() + 7, 4}, .Position = 3});
  TokenStream out = (*filter)->Filter(std::move(s));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text(), "us");
}

}  // namespace
}  // namespace trovix::analysis::lang::en
