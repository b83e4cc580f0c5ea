/*
 * Runs the nine component kinds of the cache through one table of type-erased operations, so that
 * shared expectations about identity, error wording and taken names are checked for each kind in
 * the same loop. The fake constructors enter the process-wide registries once, while each fixture
 * test starts with its own empty cache. Tests that need special behaviour, such as a first
 * failure, nested lookups, a null result or a slow build, register another constructor under a
 * name of their own, because registering a name twice in one registry aborts the process.
 */
#include "engine/registry/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trovix::registry {
namespace {

using Item = std::shared_ptr<const void>;

// Minimal components of every kind.
struct FakeCharFilter : analysis::CharFilter {
  std::span<char> Filter(std::span<char> in,
                         analysis::TokenStream&) const override {
    return in;
  }
};
struct FakeTokenizer : analysis::Tokenizer {
  // The tests compare instances and never run them, so an empty stream is enough to make the class
  // concrete.
  analysis::TokenStream Tokenize(std::span<char>) const override { return {}; }
};
struct FakeTokenFilter : analysis::TokenFilter {
  analysis::TokenStream Filter(analysis::TokenStream in) const override {
    return in;
  }
};
struct FakeDateTimeParser : analysis::DateTimeParser {
  errors::Result<analysis::DateTime> ParseDateTime(
      std::string_view) const override {
    return analysis::ErrInvalidDateTime();
  }
};

// The cache operations of one kind, in a uniform shape, plus a way to
// register a constructor that succeeds or fails with "boom".
struct Kind {
  // The kind's words exactly as the error messages spell them; the expected strings are assembled
  // from this, so a change of wording in the build functions must be matched here.
  const char* words;
  std::function<void(const std::string&, bool fail)> register_fake;
  std::function<errors::Result<Item>(Cache&, std::string_view)> named;
  std::function<errors::Result<Item>(Cache&, std::string_view, const Config&)>
      define;
};

// T is the interface the cache stores and Fake the default-constructible class built for it; they
// are the same type where T itself can be instantiated. The member function pointers are passed as
// deduced types, so one template serves each pair of lookup and definition.
template <class T, class Fake, class Reg, class Named, class Define>
Kind MakeKind(const char* words, Reg reg, Named named, Define define) {
  Kind k;
  k.words = words;
  // `reg` is captured by value because the Kind outlives this call, and `fail` is copied into the
  // constructor because the registry keeps that constructor after registration returns.
  k.register_fake = [reg](const std::string& name, bool fail) {
    reg(name,
        [fail](const Config&,
               Cache&) -> errors::Result<std::shared_ptr<const T>> {
          if (fail) return errors::New("boom");
          return std::shared_ptr<const T>(std::make_shared<Fake>());
        });
  };
  // Converting to shared_ptr<const void> keeps shared ownership and the same address, so results
  // of one kind can still be compared with get(). Errors pass through with their status unchanged.
  auto erase =
      [](errors::Result<std::shared_ptr<const T>> r) -> errors::Result<Item> {
    if (!r.ok()) return r.status();
    return Item(*r);
  };
  k.named = [named, erase](Cache& c, std::string_view n) {
    return erase((c.*named)(n));
  };
  k.define = [define, erase](Cache& c, std::string_view n, const Config& cfg) {
    return erase((c.*define)(n, cfg));
  };
  return k;
}

std::vector<Kind> AllKinds() {
  return {
      MakeKind<analysis::Analyzer, analysis::Analyzer>(
          "analyzer", RegisterAnalyzer, &Cache::AnalyzerNamed,
          &Cache::DefineAnalyzer),
      MakeKind<analysis::CharFilter, FakeCharFilter>(
          "char filter", RegisterCharFilter, &Cache::CharFilterNamed,
          &Cache::DefineCharFilter),
      MakeKind<analysis::Tokenizer, FakeTokenizer>(
          "tokenizer", RegisterTokenizer, &Cache::TokenizerNamed,
          &Cache::DefineTokenizer),
      MakeKind<analysis::TokenMap, analysis::TokenMap>(
          "token map", RegisterTokenMap, &Cache::TokenMapNamed,
          &Cache::DefineTokenMap),
      MakeKind<analysis::TokenFilter, FakeTokenFilter>(
          "token filter", RegisterTokenFilter, &Cache::TokenFilterNamed,
          &Cache::DefineTokenFilter),
      MakeKind<analysis::DateTimeParser, FakeDateTimeParser>(
          "date time parser", RegisterDateTimeParser,
          &Cache::DateTimeParserNamed, &Cache::DefineDateTimeParser),
      MakeKind<Highlighter, Highlighter>("highlighter", RegisterHighlighter,
                                         &Cache::HighlighterNamed,
                                         &Cache::DefineHighlighter),
      MakeKind<Fragmenter, Fragmenter>("fragmenter", RegisterFragmenter,
                                       &Cache::FragmenterNamed,
                                       &Cache::DefineFragmenter),
      MakeKind<FragmentFormatter, FragmentFormatter>(
          "fragment formatter", RegisterFragmentFormatter,
          &Cache::FragmentFormatterNamed, &Cache::DefineFragmentFormatter),
  };
}

// Registers, once per process, "ok" and "bad" constructors of every kind
// under the names "cache_test_ok" and "cache_test_bad".
void RegisterFakes() {
  // SetUp runs before every fixture test, and a second registration of the same names would abort,
  // hence the once-per-process guard.
  static std::once_flag once;
  std::call_once(once, [] {
    for (const Kind& k : AllKinds()) {
      // One name can serve all kinds because each kind has its own registry.
      k.register_fake("cache_test_ok", false);
      k.register_fake("cache_test_bad", true);
    }
  });
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterFakes(); }
  Cache cache_;
};

TEST_F(CacheTest, NamedBuildsOnceAndSharesTheInstance) {
  for (const Kind& k : AllKinds()) {
    SCOPED_TRACE(k.words);
    errors::Result<Item> first = k.named(cache_, "cache_test_ok");
    errors::Result<Item> second = k.named(cache_, "cache_test_ok");
    ASSERT_TRUE(first.ok()) << first.status().message();
    ASSERT_TRUE(second.ok());
    // Both results are still held here, so two separate builds would have different addresses;
    // equality shows that the second lookup reused the first instance.
    EXPECT_EQ(first->get(), second->get());
  }
}

TEST_F(CacheTest, EveryKindWordsItsFailures) {
  // All three configurations carry a valid string type, so the failures below come from the
  // registry or the constructor and not from checking the "type" entry.
  const Config typed_missing = {{"type", "cache_test_missing"}};
  const Config typed_bad = {{"type", "cache_test_bad"}};
  const Config typed_ok = {{"type", "cache_test_ok"}};
  for (const Kind& k : AllKinds()) {
    SCOPED_TRACE(k.words);
    const std::string w = k.words;
    // Unregistered: fails the same way every time, nothing is kept.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(k.named(cache_, "french").status().message(),
                "no " + w + " with name or type 'french' registered");
    }
    EXPECT_EQ(k.define(cache_, "mine", typed_missing).status().message(),
              "no " + w + " with name or type 'cache_test_missing' registered");
    // Constructor failure, by name and by definition.
    EXPECT_EQ(k.named(cache_, "cache_test_bad").status().message(),
              "error building " + w + ": boom");
    EXPECT_EQ(k.define(cache_, "mine", typed_bad).status().message(),
              "error building " + w + ": boom");
    // "mine" was never stored by the failures above, so it can be defined
    // now, and then not again; looking it up returns the defined item.
    errors::Result<Item> defined = k.define(cache_, "mine", typed_ok);
    ASSERT_TRUE(defined.ok()) << defined.status().message();
    // A build from typed_ok succeeds, so only the taken name can make this second definition fail.
    EXPECT_EQ(k.define(cache_, "mine", typed_ok).status().message(),
              w + " named 'mine' already defined");
    // No constructor is registered as "mine", so this lookup can succeed only by finding the
    // stored item before it consults the registry.
    errors::Result<Item> looked_up = k.named(cache_, "mine");
    ASSERT_TRUE(looked_up.ok());
    EXPECT_EQ(looked_up->get(), defined->get());
    // A name first built by lookup cannot be defined either.
    ASSERT_TRUE(k.named(cache_, "cache_test_ok").ok());
    EXPECT_EQ(k.define(cache_, "cache_test_ok", typed_ok).status().message(),
              w + " named 'cache_test_ok' already defined");
  }
}

// The type check comes before anything is built or stored, which is why the name "x" can be reused
// for every case and kind.
TEST_F(CacheTest, DefineRequiresAStringType) {
  struct Case {
    const char* name;
    Config config;
    std::string want;
  };
  // A null configuration counts as having no "type" entry, while an entry that is present but null
  // counts as one of the wrong type.
  const std::vector<Case> cases = {
      {"absent configuration", Config(), "'type' property is not defined"},
      {"no type entry", Config{{"stop_token_map", "x"}},
       "'type' property is not defined"},
      {"number", Config{{"type", 3}},
       "'type' property must be a string, not number"},
      {"list", Config{{"type", {"a"}}},
       "'type' property must be a string, not array"},
      {"null", Config{{"type", nullptr}},
       "'type' property must be a string, not null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Kind& k : AllKinds()) {
      SCOPED_TRACE(k.words);
      std::string want = c.want;
      // The comparison goes through string_view because `words` is a plain pointer, and == on two
      // pointers would compare addresses. For the number case the tokenizer text becomes "cannot
      // resolve 'x' tokenizer type: 'type' property must be a string, not number".
      if (std::string_view(k.words) == "tokenizer") {
        want = "cannot resolve 'x' tokenizer type: " + want;
      }
      EXPECT_EQ(k.define(cache_, "x", c.config).status().message(), want);
    }
  }
}

TEST_F(CacheTest, AFailedBuildIsRetriedOnTheNextLookup) {
  std::atomic<int> calls = 0;
  RegisterAnalyzer(
      "cache_test_flaky",
      [&calls](const Config&, Cache&)
          -> errors::Result<std::shared_ptr<const analysis::Analyzer>> {
        // The post-increment yields 0 on the first call, which fails, and 1 on the second, which
        // succeeds.
        if (calls++ == 0) return errors::New("not yet");
        return std::shared_ptr<const analysis::Analyzer>(
            std::make_shared<analysis::Analyzer>());
      });
  EXPECT_EQ(cache_.AnalyzerNamed("cache_test_flaky").status().message(),
            "error building analyzer: not yet");
  EXPECT_TRUE(cache_.AnalyzerNamed("cache_test_flaky").ok());
  EXPECT_TRUE(cache_.AnalyzerNamed("cache_test_flaky").ok());
  // Three lookups make two calls: the first fails and stores nothing, the second builds and
  // stores, and the third finds the stored item.
  EXPECT_EQ(calls, 2);
}

TEST_F(CacheTest, ConstructorsMayAskTheSameCacheForParts) {
  // An analyzer built from a tokenizer and token filter of the same cache:
  // no lock is held during the build, so the nested lookups cannot deadlock
  // and their instances are the cached ones.
  RegisterAnalyzer(
      "cache_test_composed",
      [](const Config&, Cache& cache)
          -> errors::Result<std::shared_ptr<const analysis::Analyzer>> {
        auto tokenizer = cache.TokenizerNamed("cache_test_ok");
        if (!tokenizer.ok()) return tokenizer.status();
        auto filter = cache.TokenFilterNamed("cache_test_ok");
        if (!filter.ok()) return filter.status();
        // This lookup has to fail, and the build then carries on without the part, which shows
        // that a nested failure returns normally to the constructor. If it succeeded, the error
        // returned below would fail the test.
        auto broken = cache.TokenFilterNamed("cache_test_unknown_part");
        if (broken.ok()) return errors::New("unexpected part");
        auto a = std::make_shared<analysis::Analyzer>();
        a->Tokenizer = *tokenizer;
        a->TokenFilters = {*filter};
        return std::shared_ptr<const analysis::Analyzer>(a);
      });
  auto a = cache_.AnalyzerNamed("cache_test_composed");
  ASSERT_TRUE(a.ok()) << a.status().message();
  // shared_ptr equality compares addresses, so this holds only if the analyzer was given the
  // cached tokenizer and not one built separately.
  EXPECT_EQ((*a)->Tokenizer, *cache_.TokenizerNamed("cache_test_ok"));
  EXPECT_EQ((*a)->TokenFilters[0], *cache_.TokenFilterNamed("cache_test_ok"));
}

TEST_F(CacheTest, NullFromAConstructorIsAnErrorNotAStoredItem) {
  RegisterTokenizer(
      "cache_test_null",
      [](const Config&,
         Cache&) -> errors::Result<std::shared_ptr<const analysis::Tokenizer>> {
        // A successful result holding an empty pointer must not reach the map: the cache's Find
        // uses null to mean absent, so a stored null would be rebuilt on every lookup and yet
        // block a definition of that name.
        return std::shared_ptr<const analysis::Tokenizer>();
      });
  auto t = cache_.TokenizerNamed("cache_test_null");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.status().message(),
            "error building tokenizer: constructor of 'cache_test_null' "
            "returned none");
}

TEST(CacheConcurrencyTest, RacingLookupsAllReceiveTheStoredInstance) {
  std::atomic<int> builds = 0;
  RegisterAnalyzer(
      "cache_test_slow",
      [&builds](const Config&, Cache&)
          -> errors::Result<std::shared_ptr<const analysis::Analyzer>> {
        builds++;
        // The pause widens the window in which other threads miss the name and start builds of
        // their own.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return std::shared_ptr<const analysis::Analyzer>(
            std::make_shared<analysis::Analyzer>());
      });
  constexpr int kThreads = 8;
  for (int round = 0; round < 5; ++round) {
    std::unique_ptr<Cache> cache = NewCache();
    // Each thread counts down and waits until all eight have arrived, so the lookups begin close
    // together.
    std::latch start(kThreads);
    // Sized before the threads start, so each one writes only its own element and needs no lock;
    // the joins make the values visible to the main thread.
    std::vector<const analysis::Analyzer*> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // `i` is captured by value because the loop changes it; the other captures are references to
      // locals that outlive the joins.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto a = cache->AnalyzerNamed("cache_test_slow");
        got[i] = a.ok() ? a->get() : nullptr;
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_NE(got[0], nullptr);
    for (const auto* a : got) EXPECT_EQ(a, got[0]);
    EXPECT_EQ(got[0], cache->AnalyzerNamed("cache_test_slow")->get());
  }
  // Every round uses a new cache and so needs at least one build, giving 5 as the minimum. Racing
  // threads may each build, up to 8 per round or 40 in all, so no exact count is expected.
  EXPECT_GE(builds, 5);
}

}  // namespace
}  // namespace trovix::registry
