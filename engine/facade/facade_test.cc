/*
 * Exercises the facade from configuration and error codes through creation, indexing, searching
 * and paging to callbacks and concurrent use. The fixture gives each of its tests a fresh
 * in-memory index, which Add fills and MustSearch queries, while HitIDs reduces a result to its
 * ranked ids. A second fixture swaps in an index type that wraps the ordinary one and, steered by
 * static flags, makes its readers fail. The tests share process-wide state (the configuration, the
 * component registries and the statistics registry, where an in-memory index appears under the
 * empty name), so an index or flag left behind by one test would disturb the next.
 */
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/context/context.h"
#include "engine/facade/config.h"
#include "engine/facade/error.h"
#include "engine/facade/index.h"
#include "engine/facade/index_impl.h"
#include "engine/facade/search.h"
#include "engine/index/analysis.h"
#include "engine/index/index.h"
#include "engine/index/store/layered/layered_store.h"
#include "engine/mapping/index_mapping.h"
#include "engine/registry/cache.h"
#include "engine/registry/registry.h"
#include "engine/search/query/match_query.h"
#include "engine/sync/executor.h"

namespace trovix {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::shared_ptr<const search::query::Query> Match(std::string text) {
  return search::query::NewMatchQuery(std::move(text));
}

// Keeps the order of the hits, so comparing the result with ElementsAre checks the ranking as well
// as which documents matched.
std::vector<std::string> HitIDs(const SearchResult& r) {
  std::vector<std::string> ids;
  for (const auto& h : r.Hits) ids.push_back(h.ID);
  return ids;
}

// An in-memory index over the default mapping; fails the test on error.
class FacadeTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, which is why the tests use index_
  // without checking it for null.
  void SetUp() override {
    auto created = NewMemOnly(mapping::NewIndexMapping());
    ASSERT_TRUE(created.ok()) << created.status().message();
    index_ = std::move(*created);
  }

  // Indexes a bare JSON string rather than an object. The ASSERT leaves only this helper: after a
  // failed Add the calling test is marked as failed but goes on.
  void Add(const std::string& id, const std::string& text) {
    errors::Status err = index_->IndexDocument(id, nlohmann::json(text));
    ASSERT_TRUE(err.ok()) << err.message();
  }

  // ASSERT macros return void and so cannot be used in a function that returns a value. A failed
  // search is recorded with EXPECT and replaced by an empty result, so later checks in the caller
  // may fail as a consequence of the first.
  SearchResult MustSearch(const SearchRequest& req) {
    auto r = index_->Search(req);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? std::move(*r) : SearchResult();
  }

  // Owned by the fixture and destroyed with it after each test; readers taken from the index must
  // be gone by then.
  std::unique_ptr<Index> index_;
};

TEST(ConfigTest, DefaultsOfAFreshProcess) {
  const configuration& c = Config();
  EXPECT_EQ(c.DefaultIndexType, "upside_down");
  EXPECT_EQ(c.DefaultMemKVStore, index::store::layered::kName);
  EXPECT_FALSE(c.DefaultKVStore.empty());
  EXPECT_NE(c.DefaultKVStore, c.DefaultMemKVStore);
  EXPECT_EQ(c.DefaultHighlighter, "html");
  EXPECT_EQ(c.SlowSearchLogThreshold.count(), 0);
  ASSERT_NE(c.Cache, nullptr);
  ASSERT_NE(c.analysisQueue, nullptr);
  // The process's executor: one worker fewer than the CPUs it may use.
  EXPECT_EQ(c.analysisQueue->workers(), sync::UsableCpus() - 1);
  EXPECT_TRUE(logger().discards());
  EXPECT_EQ(mappingInternalKey, "_mapping");
}

TEST(ConfigTest, EveryComponentOfTheRoadIsRegistered) {
  // Called for its effect, not its value: building the configuration runs RegisterBuiltins, on
  // which the lookups below depend.
  Config();
  EXPECT_TRUE(registry::IndexTypeConstructorByName("upside_down"));
  EXPECT_TRUE(registry::KVStoreConstructorByName(Config().DefaultMemKVStore));
  // A cache of the test's own, so that the lookups do not lean on whatever the configuration's
  // shared cache already holds.
  auto cache = registry::NewCache();
  EXPECT_TRUE(cache->AnalyzerNamed("standard").ok());
  EXPECT_TRUE(cache->TokenizerNamed("unicode").ok());
  EXPECT_TRUE(cache->TokenFilterNamed("to_lower").ok());
  EXPECT_TRUE(cache->TokenFilterNamed("stop_en").ok());
  EXPECT_TRUE(cache->TokenMapNamed("stop_en").ok());
  EXPECT_TRUE(cache->DateTimeParserNamed("dateTimeOptional").ok());
}

TEST(ConfigTest, PublishedVariables) {
  std::string boot = Published().Get("bootDuration");
  ASSERT_FALSE(boot.empty());
  EXPECT_GT(std::stoll(boot), 0);
  // With exceptions turned off, a syntax error gives a discarded value, which is_object rejects;
  // the test then fails with the offending text instead of throwing.
  auto all = nlohmann::json::parse(Published().String(), nullptr, false);
  ASSERT_TRUE(all.is_object()) << Published().String();
  EXPECT_TRUE(all["bootDuration"].is_number_integer());
  EXPECT_TRUE(all["indexes"].is_object());
}

TEST(ErrorTest, MessagesAndCodes) {
  struct Case {
    Error code;
    const char* message;
  };
  const Case cases[] = {
      {ErrorIndexPathExists, "cannot create new index, path already exists"},
      {ErrorIndexPathDoesNotExist, "cannot open index, path does not exist"},
      {ErrorIndexMetaMissing, "cannot open index, metadata missing"},
      {ErrorIndexMetaCorrupt, "cannot open index, metadata corrupt"},
      {ErrorUnknownStorageType, "unknown storage type"},
      {ErrorIndexClosed, "index is closed"},
      {ErrorAliasMulti,
       "cannot perform single index operation on multiple index alias"},
      {ErrorAliasEmpty, "cannot perform operation on empty alias"},
      {ErrorUnknownIndexType, "unknown index type"},
      {ErrorEmptyID, "document ID cannot be empty"},
      {ErrorIndexReadInconsistency, "index read inconsistency detected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The row's position is the expected number, so the table must list the codes in order and
    // without gaps. ErrorIndexClosed stands in the sixth row, where &c - cases is 5.
    EXPECT_EQ(static_cast<int>(c.code), &c - cases);
    EXPECT_EQ(ErrorMessage(c.code), c.message);
    errors::Status err = MakeError(c.code);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_TRUE(err.Is(c.code));
    // The code survives wrapping, and no other code is claimed.
    errors::Status wrapped = errors::Wrap(err, "outer: ");
    EXPECT_TRUE(wrapped.Is(c.code));
    // Picks the neighbouring code, wrapping at the end: 4 is tested against 5, and 10 against 0,
    // so the other code is one from the table as well.
    EXPECT_FALSE(wrapped.Is(static_cast<Error>((c.code + 1) % 11)));
  }
  // The first value past the table and the last one before it.
  EXPECT_EQ(ErrorMessage(static_cast<Error>(11)), "");
  EXPECT_EQ(ErrorMessage(static_cast<Error>(-1)), "");
}

TEST(CreationTest, FailuresRegisterNothing) {
  struct Case {
    const char* name;
    std::string index_type;
    std::string store;
    std::string message;
    // Empty where a failure is checked by its message alone.
    std::optional<Error> code;
  };
  const std::string mem = Config().DefaultMemKVStore;
  const Case cases[] = {
      {"empty store name", "upside_down", "",
       "trovix not configured for file based indexing", std::nullopt},
      {"unknown index type", "no_such_type", mem, "unknown index type",
       ErrorUnknownIndexType},
      {"unknown store", "upside_down", "no_such_store", "unknown storage type",
       ErrorUnknownStorageType},
  };
  // Makes sure that no earlier test left an in-memory index registered under the empty name.
  // Without this, the same check after each case could fail for a reason unrelated to the case.
  ASSERT_EQ(indexStats().Find(""), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses newIndexUsing directly because it takes the index type and the store by name, so each
    // case can spoil one of them and keep the other valid.
    auto r = newIndexUsing("", mapping::NewIndexMapping(), c.index_type,
                           c.store, nlohmann::json());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.message);
    if (c.code) {
      EXPECT_TRUE(r.status().Is(*c.code));
    }
    EXPECT_EQ(indexStats().Find(""), nullptr);
  }
}

TEST(CreationTest, InvalidMappingAndDiskPathAreRefused) {
  auto bad = mapping::NewIndexMapping();
  bad->DefaultAnalyzer = "french";
  auto r = NewMemOnly(std::move(bad));
  ASSERT_FALSE(r.ok());
  // Looks only for the analyzer's name in the message, so the wording around it may change.
  EXPECT_THAT(r.status().message(), HasSubstr("french"));

  // Mapping, index type and store are all valid here, which leaves the non-empty path as the one
  // reason to refuse.
  auto disk = newIndexUsing("/tmp/some-index", mapping::NewIndexMapping(),
                            "upside_down", Config().DefaultMemKVStore,
                            nlohmann::json());
  ASSERT_FALSE(disk.ok());
  EXPECT_THAT(disk.status().message(), HasSubstr("not supported"));
}

TEST_F(FacadeTest, StoresItsMappingUnderTheInternalKey) {
  auto inner = index_->Advanced();
  ASSERT_TRUE(inner.ok());
  auto reader = (*inner)->Reader();
  ASSERT_TRUE(reader.ok()) << reader.status().message();
  auto stored = (*reader)->GetInternal("_mapping");
  ASSERT_TRUE(stored.ok()) << stored.status().message();
  ASSERT_TRUE(stored->has_value());
  auto expected = index_->Mapping()->ToJSON();
  ASSERT_TRUE(expected.ok());
  // The two checks above cover the two stars: one opens the Result, the other the optional inside
  // it. The comparison is of exact text, so ToJSON has to give the same bytes now as it did when
  // the index was created.
  EXPECT_EQ(**stored, *expected);
  auto parsed = nlohmann::json::parse(**stored, nullptr, false);
  EXPECT_EQ(parsed["default_analyzer"], "standard");
  EXPECT_EQ(parsed["default_field"], "_all");
  EXPECT_TRUE((*reader)->Close().ok());
}

TEST_F(FacadeTest, KeepsItsMetaInMemory) {
  // Meta is reached through indexImpl rather than through the Index interface. The cast is
  // unchecked and relies on NewMemOnly having built an indexImpl.
  const indexMeta& meta = static_cast<const indexImpl&>(*index_).Meta();
  EXPECT_EQ(meta.Storage, Config().DefaultMemKVStore);
  EXPECT_EQ(meta.IndexType, "upside_down");
  EXPECT_EQ(meta.Config, nlohmann::json({{"path", ""}}));
  EXPECT_EQ(index_->Name(), "");

  // An empty configuration object is left out of the text altogether, yet must read back as an
  // empty object, so that a round trip loses nothing.
  struct Case {
    nlohmann::json config;
    const char* json;
  };
  const Case cases[] = {
      {nlohmann::json::object(), R"({"storage":"s","index_type":"t"})"},
      {{{"path", "p"}},
       R"({"storage":"s","index_type":"t","config":{"path":"p"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    indexMeta m{"s", "t", c.config};
    auto text = m.ToJSON();
    ASSERT_TRUE(text.ok());
    // Compared as text, which also fixes the order of the keys: storage, index_type, then config.
    EXPECT_EQ(*text, c.json);
    auto back = indexMeta::FromJSON(*text);
    ASSERT_TRUE(back.ok()) << back.status().message();
    EXPECT_EQ(back->Storage, "s");
    EXPECT_EQ(back->IndexType, "t");
    EXPECT_EQ(back->Config, c.config);
  }
  // In turn: a top level that is not an object, a storage that is not a string, a config that is
  // not an object, and text that breaks off.
  for (const char* bad : {"[]", "{\"storage\":3}", "{\"config\":[1]}", "{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(indexMeta::FromJSON(bad).ok());
  }
}

TEST_F(FacadeTest, RegistersItsStatisticsWhileOpen) {
  const IndexStat* registered = indexStats().Find("");
  // Compared by address: the registry hands out the index's own statistics, not a copy. That makes
  // it necessary for Close to withdraw the entry, as checked at the end.
  EXPECT_EQ(registered, &index_->Stats());
  auto all = nlohmann::json::parse(indexStats().String(), nullptr, false);
  ASSERT_TRUE(all.is_object());
  ASSERT_TRUE(all.contains(""));
  EXPECT_TRUE(all[""]["index"].contains("updates"));
  ASSERT_TRUE(index_->Close().ok());
  EXPECT_EQ(indexStats().Find(""), nullptr);
}

TEST_F(FacadeTest, EmptyIDIsRefusedAndChangesNothing) {
  Add("a", "some words");
  errors::Status err = index_->IndexDocument("", nlohmann::json("more words"));
  EXPECT_EQ(err.message(), "document ID cannot be empty");
  EXPECT_TRUE(err.Is(ErrorEmptyID));
  auto count = index_->DocCount();
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 1u);
  // Complements the count: terms written for the refused document would show up here even if the
  // number of documents had stayed right.
  EXPECT_TRUE(HitIDs(MustSearch(NewSearchRequest(Match("more")))).empty());
}

TEST_F(FacadeTest, ClosedIndexRefusesEverything) {
  Add("a", "some words");
  ASSERT_TRUE(index_->Close().ok());
  EXPECT_TRUE(
      index_->IndexDocument("b", nlohmann::json("x")).Is(ErrorIndexClosed));
  auto r = index_->Search(NewSearchRequest(Match("words")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "index is closed");
  EXPECT_TRUE(r.status().Is(ErrorIndexClosed));
  EXPECT_TRUE(index_->DocCount().status().Is(ErrorIndexClosed));
  // Close is not idempotent; a second call reports the closed index just as the other operations
  // do.
  EXPECT_TRUE(index_->Close().Is(ErrorIndexClosed));
}

TEST_F(FacadeTest, TextWithoutTermsMatchesNothing) {
  Add("a", "the quick brown fox");
  // Each text is left without terms for its own reason: nothing at all, blanks only, stop words,
  // punctuation, and stop words that are recognised only once lower-cased.
  for (const char* text : {"", "   ", "the and of", "!!! ... ?", "THE A"}) {
    SCOPED_TRACE(text);
    SearchResult r = MustSearch(NewSearchRequest(Match(text)));
    EXPECT_TRUE(r.Hits.empty());
    EXPECT_EQ(r.Total, 0u);
    EXPECT_EQ(r.MaxScore, 0.0);
    // Finding nothing is still a success: the one index searched counts as successful, not as
    // failed.
    EXPECT_EQ(r.Status.Total, 1);
    EXPECT_EQ(r.Status.Successful, 1);
    EXPECT_EQ(r.Status.Failed, 0);
  }
}

TEST_F(FacadeTest, TenBestOfTwentyFiveMatches) {
  // Longer texts get lower norms, so scores fall as the padding grows; some
  // texts share a length to exercise ties.
  for (int n = 0; n < 25; ++n) {
    std::string text = "needle";
    // The integer division gives neighbours the same length: doc00 and doc01 get no padding, doc02
    // and doc03 one word, and doc24 stands alone with twelve.
    for (int pad = 0; pad < n / 2; ++pad) text += fmt::format(" pad{}", pad);
    Add(fmt::format("doc{:02}", n), text);
  }
  Add("other", "nothing to find here");
  // The capital letter is deliberate input: the query text has to be lower-cased like the
  // documents to match "needle".
  SearchResult r = MustSearch(NewSearchRequest(Match("Needle")));
  // Total counts all matches, while Hits holds just the page, here the default size of 10.
  EXPECT_EQ(r.Total, 25u);
  ASSERT_EQ(r.Hits.size(), 10u);
  EXPECT_EQ(r.MaxScore, r.Hits[0].Score);
  EXPECT_GT(r.MaxScore, 0.0);
  for (size_t k = 1; k < r.Hits.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_GE(r.Hits[k - 1].Score, r.Hits[k].Score);
    if (r.Hits[k - 1].Score == r.Hits[k].Score) {
      EXPECT_LT(r.Hits[k - 1].ID, r.Hits[k].ID);  // ties in id order
    }
  }
  // The shortest texts (doc00 and doc01, then doc02 and doc03, ...) win.
  EXPECT_THAT(HitIDs(r),
              ElementsAre("doc00", "doc01", "doc02", "doc03", "doc04", "doc05",
                          "doc06", "doc07", "doc08", "doc09"));
  EXPECT_EQ(r.Request.Size, 10);
  EXPECT_GE(r.Took.count(), 0);
}

TEST_F(FacadeTest, IndexingAnIDAgainReplacesTheDocument) {
  Add("a", "apple pie");
  Add("b", "cherry tart");
  Add("a", "banana split");
  // The old text must stop matching. A replacement that only added the new terms would pass the
  // search for "banana" but fail here.
  EXPECT_TRUE(MustSearch(NewSearchRequest(Match("apple"))).Hits.empty());
  EXPECT_THAT(HitIDs(MustSearch(NewSearchRequest(Match("banana")))),
              ElementsAre("a"));
  auto count = index_->DocCount();
  ASSERT_TRUE(count.ok());
  // Three calls but two distinct ids.
  EXPECT_EQ(*count, 2u);
}

TEST_F(FacadeTest, CountsEverySearch) {
  Add("a", "alpha beta");
  const IndexStat& stats = index_->Stats();
  EXPECT_EQ(stats.searches(), 0u);
  MustSearch(NewSearchRequest(Match("alpha")));
  MustSearch(NewSearchRequest(Match("nowhere")));  // no hits, still counted
  MustSearch(NewSearchRequest(Match("")));
  EXPECT_EQ(stats.searches(), 3u);
  EXPECT_GT(stats.search_time(), 0u);
  // A refused search is not counted.
  SearchRequest refused = NewSearchRequest(Match("alpha"));
  refused.Fields = {"text"};
  EXPECT_FALSE(index_->Search(refused).ok());
  EXPECT_EQ(stats.searches(), 3u);
  auto json = stats.ToJSON();
  EXPECT_EQ(json["searches"], 3u);
  EXPECT_EQ(json["search_time"], stats.search_time());
}

TEST_F(FacadeTest, RefusesWhatItCannotDo) {
  Add("a", "alpha");
  struct Case {
    const char* name;
    std::function<void(SearchRequest&)> edit;
    const char* message_part;
    bool
        validate_refuses;  // also an inconsistent request, not only unsupported
  };
  const Case cases[] = {
      {"no query", [](SearchRequest& r) { r.Query = nullptr; }, "no query",
       true},
      {"facets",
       [](SearchRequest& r) {
         r.Facets = FacetsRequest{{"f", {5, "text"}}};
       },
       "facets", false},
      {"highlight", [](SearchRequest& r) { r.Highlight = HighlightRequest{}; },
       "highlighting", false},
      {"stored fields", [](SearchRequest& r) { r.Fields = {"x"}; },
       "stored fields", false},
      {"negative size", [](SearchRequest& r) { r.Size = -1; }, "negative",
       true},
      {"negative from", [](SearchRequest& r) { r.From = -3; }, "negative",
       true},
      {"both paging keys",
       [](SearchRequest& r) {
         // Each key has one entry, which fits the single default sort clause, so giving both at
         // once is the only thing wrong.
         r.SearchAfter = std::vector<std::string>{"1"};
         r.SearchBefore = std::vector<std::string>{"1"};
       },
       "together", true},
      {"paging key too long",
       [](SearchRequest& r) {
         // The default request sorts by one clause, so a key of two values is one too long.
         r.SearchAfter = std::vector<std::string>{"1", "2"};
       },
       "sort clauses", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchRequest req = NewSearchRequest(Match("alpha"));
    // Every case starts from a valid request and changes one aspect, so the message can be traced
    // to that change.
    c.edit(req);
    auto r = index_->Search(req);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.status().message(), HasSubstr(c.message_part));
    // Separates two kinds of refusal. A malformed request, such as one with a negative size,
    // already fails Validate; a well-formed one asking for facets, highlighting or stored fields
    // passes it and is turned down by Search.
    EXPECT_EQ(!req.Validate().ok(), c.validate_refuses);
  }
  EXPECT_EQ(index_->Stats().searches(), 0u);
}

TEST(SearchRequestTest, DefaultsAndDescription) {
  SearchRequest r = NewSearchRequest(Match("x"));
  EXPECT_EQ(r.Size, 10);
  EXPECT_EQ(r.From, 0);
  EXPECT_FALSE(r.Explain);
  ASSERT_EQ(r.Sort.size(), 1u);
  EXPECT_TRUE(r.Sort[0].RequiresScoring());
  EXPECT_TRUE(r.Sort[0].Descending());
  EXPECT_FALSE(r.Highlight || r.Facets || r.SearchAfter || r.SearchBefore);
  EXPECT_TRUE(r.Fields.empty());
  EXPECT_FALSE(r.IncludeLocations);
  EXPECT_EQ(r.Score, "");
  EXPECT_TRUE(r.Validate().ok());
  // The description shows the query's qualified type name and not its text, so renaming or moving
  // the class changes this string.
  EXPECT_EQ(r.String(),
            "query trovix::search::query::MatchQuery size 10 from 0 explain "
            "false sort [-_score]");

  SearchRequest o = NewSearchRequestOptions(Match("x"), 3, 7, true);
  EXPECT_EQ(o.Size, 3);
  EXPECT_EQ(o.From, 7);
  EXPECT_TRUE(o.Explain);
  o.SearchBefore = std::vector<std::string>{"0.5"};
  EXPECT_THAT(o.String(), HasSubstr("search_before [0.5]"));
}

TEST_F(FacadeTest, ContextCallbacksAndCancellation) {
  Add("a", "alpha");
  std::vector<uint64_t> starts, ends;
  SearchQueryStartCallback start = [&](uint64_t size) {
    starts.push_back(size);
    return errors::Status();
  };
  SearchQueryEndCallback end = [&](uint64_t size) {
    ends.push_back(size);
    return errors::Status();
  };
  // Each WithValue wraps the context given to it, so the outermost one carries both callbacks.
  auto ctx = context::WithValue(
      context::WithValue(context::Background(), kSearchQueryStartCallbackKey,
                         start),
      kSearchQueryEndCallbackKey, end);
  auto r = index_->SearchInContext(ctx, NewSearchRequest(Match("alpha")));
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_GT(starts[0], 0u);
  // Comparing the whole vectors checks that the end callback ran exactly once and got the same
  // size as the start callback, so a caller keeping a running total returns to where it began.
  EXPECT_EQ(ends, starts);

  // A start callback's refusal ends the search with its error; nothing was
  // started, so the end callback is not called.
  SearchQueryStartCallback refuse = [](uint64_t) {
    return errors::New("too much memory");
  };
  auto refusing = context::WithValue(
      context::WithValue(context::Background(), kSearchQueryStartCallbackKey,
                         refuse),
      kSearchQueryEndCallbackKey, end);
  auto refused =
      index_->SearchInContext(refusing, NewSearchRequest(Match("alpha")));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), "too much memory");
  // Still the single entry from the first search.
  EXPECT_EQ(ends.size(), 1u);

  auto [cancelled, cancel] = context::WithCancel(context::Background());
  // Cancelled before the search begins, and with an ok status as argument; the search must
  // nevertheless fail with the standard cancellation error.
  cancel(errors::Status());
  auto c = index_->SearchInContext(cancelled, NewSearchRequest(Match("alpha")));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().message(), context::Canceled().message());
}

TEST_F(FacadeTest, PagesAfterAndBeforeAScoreKey) {
  // One "key" in texts of growing length: five distinct scores.
  Add("e", "key bb cc dd ee");
  Add("c", "key bb cc");
  Add("a", "key");
  Add("d", "key bb cc dd");
  Add("b", "key bb");
  SearchResult all = MustSearch(NewSearchRequest(Match("key")));
  ASSERT_THAT(HitIDs(all), ElementsAre("a", "b", "c", "d", "e"));
  // Seventeen significant digits are enough for a double to survive the trip through text. With
  // fewer, the key could fall just beside the hit's score, and the page would then repeat or skip
  // that hit.
  auto score_key = [&](size_t k) {
    return std::vector<std::string>{fmt::format("{:.17g}", all.Hits[k].Score)};
  };

  SearchRequest after = NewSearchRequestOptions(Match("key"), 2, 0, false);
  // Position 1 is "b". The key itself is excluded, so a page of two starts at "c".
  after.SearchAfter = score_key(1);
  SearchResult next = MustSearch(after);
  EXPECT_THAT(HitIDs(next), ElementsAre("c", "d"));
  // Paging narrows the hits returned, not the number of matches reported.
  EXPECT_EQ(next.Total, 5u);

  SearchRequest before = NewSearchRequestOptions(Match("key"), 2, 0, false);
  // Position 3 is "d", which has "a", "b" and "c" before it. The page must hold the two nearest,
  // "b" and "c", not the first two of the ranking.
  before.SearchBefore = score_key(3);
  SearchResult prev = MustSearch(before);
  // The two hits just before "d", in the request's own order.
  EXPECT_THAT(HitIDs(prev), ElementsAre("b", "c"));
  // The request comes back as it was asked.
  ASSERT_TRUE(prev.Request.SearchBefore.has_value());
  EXPECT_FALSE(prev.Request.SearchAfter.has_value());
  // Paging backwards must leave no trace in the returned request: the key stays in SearchBefore
  // and the sort stays descending.
  EXPECT_TRUE(prev.Request.Sort[0].Descending());
}

// An index type that wraps "upside_down" and can make its readers fail to
// open or to close, to see how searches report such faults.
struct Faults {
  // Static because the index is built by a constructor registered under a name, which gives a test
  // no way to pass in an object of its own. Atomic, so that readers on other threads may look at
  // the flags.
  static inline std::atomic<bool> reader_open{false};
  static inline std::atomic<bool> reader_close{false};
};

// Owns the reader it wraps and forwards each call unchanged, except that Close can be made to
// report an error.
class FaultyReader final : public index::IndexReader {
 public:
  explicit FaultyReader(std::unique_ptr<index::IndexReader> r)
      : r_(std::move(r)) {}
  errors::Status Close() override {
    // The wrapped reader is closed before the flag is examined, so a simulated failure does not
    // leave a real reader open underneath.
    errors::Status err = r_->Close();
    if (Faults::reader_close) return errors::New("reader close failed");
    return err;
  }
  errors::Result<uint64_t> DocCount() const override { return r_->DocCount(); }
  // The return type needs its index:: prefix, because inside the class the plain name refers to
  // this method. The same holds for TermFieldReader below.
  errors::Result<std::unique_ptr<index::DocValueReader>> DocValueReader(
      std::vector<std::string> fields) override {
    return r_->DocValueReader(std::move(fields));
  }
  errors::Result<std::string> ExternalID(
      const index::IndexInternalID& id) const override {
    return r_->ExternalID(id);
  }
  errors::Result<std::vector<std::string>> Fields() const override {
    return r_->Fields();
  }
  errors::Result<std::optional<std::string>> GetInternal(
      std::string_view key) const override {
    return r_->GetInternal(key);
  }
  errors::Result<index::IndexInternalID> InternalID(
      std::string_view id) const override {
    return r_->InternalID(id);
  }
  errors::Result<std::unique_ptr<index::TermFieldReader>> TermFieldReader(
      std::string_view term, std::string_view field, bool freq, bool norm,
      bool vectors) override {
    return r_->TermFieldReader(term, field, freq, norm, vectors);
  }

 private:
  std::unique_ptr<index::IndexReader> r_;
};

// Forwards everything to the index it owns; Reader alone differs, either failing outright or
// wrapping what it opened in a FaultyReader.
class FaultyIndex final : public index::Index {
 public:
  explicit FaultyIndex(std::unique_ptr<index::Index> i) : i_(std::move(i)) {}
  errors::Result<index::store::KVStore*> Advanced() override {
    return i_->Advanced();
  }
  std::unique_ptr<index::AnalysisResult> Analyze(
      document::Document& d) override {
    return i_->Analyze(d);
  }
  errors::Status Close() override { return i_->Close(); }
  errors::Status Delete(std::string_view id) override { return i_->Delete(id); }
  errors::Status DeleteInternal(std::string_view key) override {
    return i_->DeleteInternal(key);
  }
  errors::Status Open() override { return i_->Open(); }
  errors::Result<std::unique_ptr<index::IndexReader>> Reader() override {
    // Fails before the inner reader is opened, so there is nothing to close on this path.
    if (Faults::reader_open) return errors::New("snapshot unavailable");
    auto r = i_->Reader();
    if (!r.ok()) return r.status();
    // Converts to a pointer to the base class first, so that the value has exactly the type the
    // Result holds.
    return std::unique_ptr<index::IndexReader>(
        std::make_unique<FaultyReader>(std::move(*r)));
  }
  errors::Status SetInternal(std::string_view key,
                             std::string_view value) override {
    return i_->SetInternal(key, value);
  }
  nlohmann::json Stats() const override { return i_->Stats(); }
  index::StatsMapValues StatsMap() const override { return i_->StatsMap(); }
  errors::Status Update(document::Document& d) override {
    return i_->Update(d);
  }

 private:
  std::unique_ptr<index::Index> i_;
};

class FaultyIndexTest : public FacadeTest {
 protected:
  // Replaces the base fixture's SetUp without calling it, so that the faulty index is the only one
  // registered under the empty name.
  void SetUp() override {
    static std::once_flag registered;
    // SetUp runs for every test, but the index type registry belongs to the process, so the type
    // is registered just once.
    std::call_once(registered, [] {
      registry::RegisterIndexType(
          "faulty",
          [](std::string_view store, const registry::Config& config,
             std::shared_ptr<index::AnalysisQueue> queue)
              -> errors::Result<std::unique_ptr<index::Index>> {
            // Passes store, configuration and queue through untouched, so the wrapped index is
            // built like an ordinary one and the faults are the only difference.
            auto inner = registry::IndexTypeConstructorByName("upside_down")(
                store, config, std::move(queue));
            if (!inner.ok()) return inner.status();
            return std::unique_ptr<index::Index>(
                std::make_unique<FaultyIndex>(std::move(*inner)));
          });
    });
    auto created = newIndexUsing("", mapping::NewIndexMapping(), "faulty",
                                 Config().DefaultMemKVStore, nlohmann::json());
    ASSERT_TRUE(created.ok()) << created.status().message();
    index_ = std::move(*created);
    // Indexed while both flags are clear; the tests set them afterwards.
    Add("a", "alpha");
  }
  // The flags outlive the fixture. Resetting them here works even when an ASSERT ends a test
  // early, whereas a reset at the end of the test body would be skipped and the next test would
  // inherit the fault.
  void TearDown() override {
    Faults::reader_open = false;
    Faults::reader_close = false;
  }
};

TEST_F(FaultyIndexTest, ReaderThatCannotOpen) {
  Faults::reader_open = true;
  auto r = index_->Search(NewSearchRequest(Match("alpha")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(),
            "error opening index reader snapshot unavailable");
  EXPECT_TRUE(r.status().cause().ok());  // the text is embedded, not wrapped
  // Without a reader the search never got going, so it is not counted, unlike the one in the next
  // test that fails only on closing.
  EXPECT_EQ(index_->Stats().searches(), 0u);
}

TEST_F(FaultyIndexTest, ReaderCloseErrorFailsAnOtherwiseGoodSearch) {
  Faults::reader_close = true;
  auto r = index_->Search(NewSearchRequest(Match("alpha")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "reader close failed");
  // The search itself ran to its end and was counted.
  EXPECT_EQ(index_->Stats().searches(), 1u);

  // An earlier failure is not hidden by the close error.
  SearchQueryStartCallback refuse = [](uint64_t) {
    return errors::New("too much memory");
  };
  auto ctx = context::WithValue(context::Background(),
                                kSearchQueryStartCallbackKey, refuse);
  // reader_close is still set, so here the callback's refusal and the closing both fail, and the
  // first error must be the one reported.
  auto refused = index_->SearchInContext(ctx, NewSearchRequest(Match("alpha")));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), "too much memory");

  // With the fault gone the same index must answer again, which shows that the failed searches
  // left it usable.
  Faults::reader_close = false;
  auto ok = index_->Search(NewSearchRequest(Match("alpha")));
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_THAT(HitIDs(*ok), ElementsAre("a"));
}

TEST_F(FacadeTest, ConcurrentSearchesSeeTheSameAnswer) {
  for (int n = 0; n < 40; ++n) {
    // All 40 documents contain "common", but only six contain "word3": d03, where it occurs twice,
    // and d10, d17, d24, d31 and d38. At least four of the ten hits therefore match "common"
    // alone, and a stable answer depends on ties being settled by id.
    Add(fmt::format("d{:02}", n),
        fmt::format("common word{} word{}", n, n % 7));
  }
  const std::vector<std::string> expected =
      HitIDs(MustSearch(NewSearchRequest(Match("common word3"))));
  ASSERT_EQ(expected.size(), 10u);
  // The reference search above has already been counted, so the final check works with the
  // difference from here.
  const uint64_t before = index_->Stats().searches();
  constexpr int kThreads = 8, kSearches = 25;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int s = 0; s < kSearches; ++s) {
        auto r = index_->Search(NewSearchRequest(Match("common word3")));
        // Workers only add to an atomic counter; the main thread judges the total after joining
        // them all.
        if (!r.ok() || HitIDs(*r) != expected) mismatches.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  // Eight threads with 25 searches each must add exactly 200; a lost update of the counter would
  // show as less.
  EXPECT_EQ(index_->Stats().searches() - before,
            static_cast<uint64_t>(kThreads * kSearches));
}

TEST_F(FacadeTest, ConcurrentIndexingKeepsEveryDocument) {
  constexpr int kThreads = 4, kDocs = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while earlier threads are
    // running. What is captured by reference stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int d = 0; d < kDocs; ++d) {
        // Thread and document number together make each id unique, from t0d0 to t3d49, so no call
        // replaces another's document and all 200 must remain.
        auto err = index_->IndexDocument(fmt::format("t{}d{}", t, d),
                                         nlohmann::json("shared text"));
        if (!err.ok()) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto count = index_->DocCount();
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, static_cast<uint64_t>(kThreads * kDocs));
  // Reads Total because Hits would stop at the default page of 10. Together with the count above,
  // it checks that the documents are searchable as well as counted.
  EXPECT_EQ(MustSearch(NewSearchRequest(Match("shared"))).Total,
            static_cast<uint64_t>(kThreads * kDocs));
}

}  // namespace
}  // namespace trovix
