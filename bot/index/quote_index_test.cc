/*
 * Exercises the quote index through its public calls on small catalogues built in each test. The
 * fixture's Build captures log lines while indexing, and Keys and Messages reduce answers and logs
 * to plain lists that can be compared. The cases cover ranking, repeated and empty keys,
 * explanations, both profiles and concurrent searches. One long catalogue is also compared with a
 * reference engine index filled record by record.
 */
#include "bot/index/quote_index.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bot/logger.h"
#include "engine/facade/index.h"
#include "engine/facade/search.h"
#include "engine/mapping/index_mapping.h"
#include "engine/search/query/match_query.h"

namespace quotebot {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds the index while capturing the process logger's lines.
class QuoteIndexTest : public ::testing::Test {
 protected:
  // Can be called again within a test: it replaces `index_`, while `lines_` keeps growing. The
  // catalogue is copied, so a test can go on using its own vector.
  void Build(const std::vector<Quote>& quotes,
             Profile profile = Profile::kStandard) {
    auto previous = log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    auto built = indexQuotes(quotes, profile);
    // Restored before the assertion, which returns from Build on failure and would otherwise leave
    // a sink pointing at this fixture.
    log::SetSinkForTesting(previous);
    ASSERT_TRUE(built.ok()) << built.status().message();
    index_ = std::move(*built);
  }

  // Any error gives an empty list, so a caller that needs to tell "Quote not found" from another
  // failure must call Search itself.
  std::vector<std::string> Keys(std::string_view query) {
    auto r = index_->Search(query);
    std::vector<std::string> keys;
    if (r.ok()) {
      for (const Quote& q : *r) keys.push_back(q.YoutubeKey);
    }
    return keys;
  }

  // The logged lines without their date-and-time prefix.
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // The prefix is taken to be 20 characters; on a shorter line substr would throw
    // std::out_of_range.
    for (const auto& l : lines_) out.push_back(l.substr(20));
    return out;
  }

  std::unique_ptr<QuoteIndex> index_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(QuoteIndexTest, FindsQuotesRegardlessOfCase) {
  Build({{"Le Chat est sur la table", "k1"}, {"un chien aboie", "k2"}});
  auto r = index_->Search("CHAT");
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], (Quote{"Le Chat est sur la table", "k1"}));
  // One matching word is enough, so each quote is found by a different half of the query. The
  // order is left open because it is not the point here.
  EXPECT_THAT(Keys("chien chat"), ::testing::UnorderedElementsAre("k1", "k2"));
  EXPECT_THAT(Messages(), IsEmpty());
}

TEST_F(QuoteIndexTest, NothingToFindIsQuoteNotFound) {
  Build({{"the cat sat on the mat", "k1"}});
  // "the" does occur in the quote, so the third query passes only if stop words are removed. The
  // others are empty, blank, punctuation only, or a word that is not indexed.
  for (const char* query : {"", "   ", "the and of", "?!...", "zebra"}) {
    SCOPED_TRACE(query);
    auto r = index_->Search(query);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), "Quote not found");
    EXPECT_TRUE(r.status().cause().ok());  // a plain error, nothing wrapped
  }
}

TEST_F(QuoteIndexTest, AnEmptyCatalogueFindsNothing) {
  Build({});
  auto r = index_->Search("anything");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "Quote not found");
}

TEST_F(QuoteIndexTest, TenBestFirst) {
  std::vector<Quote> quotes;
  for (int n = 0; n < 15; ++n) {
    // Quote n has n + 1 words, from 1 for k00 to 15 for k14. No two lengths are equal, which is
    // what lets the test demand strictly falling scores.
    std::string text = "refrain";
    for (int pad = 0; pad < n; ++pad) text += fmt::format(" mot{}", pad);
    quotes.push_back({text, fmt::format("k{:02}", n)});
  }
  Build(quotes);
  // Shorter quotes score higher: k00 .. k09 in that order.
  EXPECT_THAT(Keys("refrain"), ElementsAre("k00", "k01", "k02", "k03", "k04",
                                           "k05", "k06", "k07", "k08", "k09"));

  // Asking for 15 goes past the bot's limit of ten, so the five longest quotes appear as well.
  auto hits = index_->SearchHits("refrain", 15, false);
  ASSERT_TRUE(hits.ok()) << hits.status().message();
  EXPECT_EQ(hits->total, 15u);
  ASSERT_EQ(hits->hits.size(), 15u);
  EXPECT_EQ(hits->max_score, hits->hits[0].score);
  for (size_t k = 0; k < hits->hits.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(hits->hits[k].id, fmt::format("k{:02}", k));
    EXPECT_EQ(hits->hits[k].quote.YoutubeKey, hits->hits[k].id);
    if (k > 0) {
      EXPECT_GT(hits->hits[k - 1].score, hits->hits[k].score);
    }
    EXPECT_TRUE(hits->hits[k].explanation_json.empty());
  }
}

TEST_F(QuoteIndexTest, TheLaterOfTwoRecordsWithOneKeyWins) {
  Build({{"premier texte ancien", "dup"},
         {"autre chose", "k2"},
         {"second texte nouveau", "dup"}});
  // The engine document for "dup" was replaced by the third record, so words found only in the
  // first one no longer match.
  EXPECT_THAT(Keys("ancien"), IsEmpty());
  auto r = index_->Search("nouveau");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Quote, "second texte nouveau");
  // Both records stay in the catalogue list.
  EXPECT_EQ(index_->videos().size(), 3u);
}

TEST_F(QuoteIndexTest, AnEmptyKeyIsLoggedAndNeverFound) {
  Build({{"perdu sans clef", ""}, {"trouvé avec clef", "k1"}});
  // The failure is logged with the quote's text, and indexing goes on to the next record.
  EXPECT_THAT(Messages(), ElementsAre("Error indexing perdu sans clef\n"));
  EXPECT_THAT(Keys("perdu"), IsEmpty());
  EXPECT_THAT(Keys("clef"), ElementsAre("k1"));
}

TEST_F(QuoteIndexTest, ADateOnlyQuoteIsNotText) {
  Build({{"2016-05-12", "date"}, {"2016 fut une année", "text"}});
  // The first quote became a date-time field: its digits are no terms.
  EXPECT_THAT(Keys("2016"), ElementsAre("text"));
  EXPECT_THAT(Keys("05 12"), IsEmpty());
}

TEST_F(QuoteIndexTest, ExplanationsOnRequest) {
  Build({{"un deux trois", "k1"}, {"deux", "k2"}});
  auto r = index_->SearchHits("deux", 10, true);
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_EQ(r->hits.size(), 2u);
  for (const auto& hit : r->hits) {
    SCOPED_TRACE(hit.id);
    ASSERT_FALSE(hit.explanation_json.empty());
    // The root of the explanation carries the hit's own score, printed with the same 17 digits, so
    // the text can be compared exactly. The doubled brace is fmt's escape for a single one.
    EXPECT_THAT(hit.explanation_json, ::testing::StartsWith(fmt::format(
                                          "{{\"value\":{:.17g},", hit.score)));
  }
  // A size of 0 is refused by SearchHits before the engine is asked.
  EXPECT_FALSE(index_->SearchHits("deux", 0, false).ok());
}

// A catalogue longer than the runs in which documents are handed to the
// engine, with failing records and repeated keys in different runs: the
// failures are logged in catalogue order, and every search answers exactly
// what an index built by one IndexDocument call per record answers.
TEST_F(QuoteIndexTest, ALongCatalogueIndexesAsRecordByRecord) {
  std::vector<Quote> quotes;
  std::vector<std::string> want_lines;
  for (int n = 0; n < 300; ++n) {
    // Only 170 distinct keys exist, so records 170 to 299 reuse k000 to k129 and replace the
    // earlier documents.
    std::string key = fmt::format("k{:03}", n % 170);
    // Empties the key of records 3, 100, 197 and 294. Keys k003 and k100 are then supplied only by
    // records 173 and 270, while k027 and k124 keep their first record, so all 170 keys are still
    // indexed.
    if (n % 97 == 3) key.clear();
    // Record 173, for example, reads "commun mot3 groupe5 tour1 pair".
    quotes.push_back({fmt::format("commun mot{} groupe{} tour{} {}", n % 170,
                                  n % 7, n / 170, n % 2 ? "pair" : "impair"),
                      key});
    if (key.empty()) {
      want_lines.push_back("Error indexing " + quotes.back().Quote + "\n");
    }
  }
  Build(quotes);
  EXPECT_EQ(Messages(), want_lines);

  std::shared_ptr<trovix::mapping::IndexMappingImpl> mapping =
      trovix::mapping::NewIndexMapping();
  // Must match the standard branch of indexQuotes; another analyzer here would change terms and
  // scores, and the comparison would mean nothing.
  mapping->DefaultAnalyzer = mapping->FieldAnalyzer("french");
  auto reference = trovix::NewMemOnly(mapping);
  ASSERT_TRUE(reference.ok()) << reference.status().message();
  // Statuses are dropped because the records with empty keys are expected to fail here too; the
  // document counts are compared below.
  for (const Quote& q : quotes) {
    (void)(*reference)->IndexDocument(q.YoutubeKey, nlohmann::json(q.Quote));
  }
  auto count = index_->DocumentCount();
  auto want_count = (*reference)->DocCount();
  ASSERT_TRUE(count.ok() && want_count.ok());
  EXPECT_EQ(*count, *want_count);

  // "commun" is in every document, so 170 match and the cut at 50 is compared too. "mot3" is left
  // only in record 173, since record 3 has no key.
  for (const char* query : {"commun", "groupe3 tour1", "mot12 mot150 pair",
                            "impair tour0", "mot3"}) {
    SCOPED_TRACE(query);
    auto got = index_->SearchHits(query, 50, false);
    ASSERT_TRUE(got.ok()) << got.status().message();
    auto want =
        (*reference)
            ->Search(trovix::NewSearchRequestOptions(
                trovix::search::query::NewMatchQuery(query), 50, 0, false));
    ASSERT_TRUE(want.ok()) << want.status().message();
    EXPECT_EQ(got->total, want->Total);
    ASSERT_EQ(got->hits.size(), want->Hits.size());
    for (size_t h = 0; h < got->hits.size(); ++h) {
      // Identifiers are compared by position and scores without tolerance, so even equally scored
      // hits must come out in the same order.
      EXPECT_EQ(got->hits[h].id, want->Hits[h].ID) << "hit " << h;
      EXPECT_EQ(got->hits[h].score, want->Hits[h].Score) << "hit " << h;
    }
  }
}

// The French profile finds what people type on a phone: without accents,
// with either apostrophe, a word behind an elision typed bare, the last word
// unfinished; its stop list keeps "le" from matching everything.
TEST_F(QuoteIndexTest, FrenchProfileFindsWhatPeopleType) {
  const std::vector<Quote> catalogue = {
      {"Le caf\u00e9 du matin.", "k1"},
      {"Un bon fromage n'a pas besoin d'explication.", "k2"},
      {"Mon chat me regarde comme si je lui devais de l\u2019argent.", "k3"},
      {"Le chien dort.", "k4"},
      {"Le chat mange.", "k5"},
      {"Les cafeti\u00e8res chantent.", "k6"},
  };
  struct Case {
    const char* query;
    std::vector<std::string> want;
  };
  // A trailing space marks the last word as finished and turns prefix matching off: "cafe " finds
  // k1 alone, while "cafe" also reaches "cafetières" in k6. In "le chat mang" the stop word "le"
  // is dropped, "chat" finds k3 and k5, and "mang" also matches "mange", which puts k5 first.
  const Case cases[] = {
      {"cafe ", {"k1"}},
      {"caf\u00e9 ", {"k1"}},
      {"CAFE\u0301 ", {"k1"}},
      // Unfinished: the whole word first, then the longer one.
      {"cafe", {"k1", "k6"}},
      {"caf", {"k1", "k6"}},
      {"argent ", {"k3"}},
      {"l'argent ", {"k3"}},
      {"explication ", {"k2"}},
      {"le chien ", {"k4"}},
      {"le chat mang", {"k5", "k3"}},
      // One letter is a whole word; apostrophes and marks are no words.
      {"c", {}},
      {"' \u2019 \u02bc", {}},
      {"\u0301", {}},
  };
  Build(catalogue, Profile::kFrench);
  ASSERT_EQ(index_->profile(), Profile::kFrench);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Compares order as well as membership.
    EXPECT_EQ(Keys(c.query), c.want);
    if (c.want.empty()) {
      auto r = index_->Search(c.query);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), "Quote not found");
    }
  }
  // "chien" is followed by a space and becomes a whole term, whereas "caf" ends the text and
  // becomes a prefix. A `min` of 1 means either part is enough for a match.
  auto hits = index_->SearchHits("chien caf", 10, false);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(
      hits->query_json,
      R"({"disjuncts":[{"term":"chien","field":"_all","boost":1.0},)"
      R"({"prefix":"caf","field":"_all","boost":1.0,"max_expansions":32}],)"
      R"("min":1})");

  // The standard profile, for contrast, keeps the accent, the elided word
  // and the whole words only, and describes no query.
  Build(catalogue);
  EXPECT_EQ(index_->profile(), Profile::kStandard);
  EXPECT_THAT(Keys("cafe"), IsEmpty());
  EXPECT_THAT(Keys("argent"), IsEmpty());
  EXPECT_THAT(Keys("caf"), IsEmpty());
  // The same query text as above, so the empty `query_json` comes from the profile alone.
  hits = index_->SearchHits("chien caf", 10, false);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(hits->query_json, "");
}

TEST_F(QuoteIndexTest, ConcurrentSearches) {
  std::vector<Quote> quotes;
  for (int n = 0; n < 50; ++n) {
    // All 50 quotes contain "commun" and ten of them "groupe2" (n = 2, 7, up to 47), so the
    // matches exceed the limit and each answer is cut to ten.
    quotes.push_back({fmt::format("commun mot{} groupe{}", n, n % 5),
                      fmt::format("k{:02}", n)});
  }
  Build(quotes);
  // Taken on one thread before the others start, as the answer that every concurrent search must
  // repeat, order included.
  const std::vector<std::string> expected = Keys("commun groupe2");
  ASSERT_EQ(expected.size(), 10u);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int s = 0; s < 20; ++s) {
        auto r = index_->Search("commun groupe2");
        std::vector<std::string> keys;
        if (r.ok()) {
          for (const Quote& q : *r) keys.push_back(q.YoutubeKey);
        }
        // A failed search leaves `keys` empty and so counts as a mismatch too. The threads only
        // count, and the one assertion is made after joining, over 8 × 20 = 160 searches.
        if (keys != expected) mismatches.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace quotebot
