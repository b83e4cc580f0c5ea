/*
 * Exercises the process-wide registries through a table with one entry per kind, each pairing the
 * kind's wording in error messages with a function that registers a stub under a given name. The
 * tests walk that table to check that a repeated name ends the process and that kinds don't share
 * names, then look up a store constructor and call it. Registrations outlast a test, so each test
 * uses names of its own.
 */
#include "engine/registry/registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/index/index.h"
#include "engine/index/store/kvstore.h"
#include "engine/registry/cache.h"

namespace trovix::registry {
namespace {

// Registers an empty-handed constructor of one kind under `name`.
struct Kind {
  // Must match the wording in the registry's message exactly, because the death test builds its
  // expected text from it.
  const char* message_kind;
  std::function<void(std::string_view)> register_once;
};

// Fits the kinds whose constructors take a config and a cache. Index encodings and stores take
// other arguments, so they have their own lambdas below.
template <class T>
errors::Result<std::shared_ptr<const T>> Fails(const Config&, Cache&) {
  return errors::New("unused");
}

std::vector<Kind> AllKinds() {
  return {
      {"analyzer",
       [](auto n) { RegisterAnalyzer(n, Fails<analysis::Analyzer>); }},
      {"char filter",
       [](auto n) { RegisterCharFilter(n, Fails<analysis::CharFilter>); }},
      {"tokenizer",
       [](auto n) { RegisterTokenizer(n, Fails<analysis::Tokenizer>); }},
      {"token filter",
       [](auto n) { RegisterTokenFilter(n, Fails<analysis::TokenFilter>); }},
      {"token map",
       [](auto n) { RegisterTokenMap(n, Fails<analysis::TokenMap>); }},
      {"date time parser",
       [](auto n) {
         RegisterDateTimeParser(n, Fails<analysis::DateTimeParser>);
       }},
      {"index encoding",
       [](auto n) {
         RegisterIndexType(
             n,
             [](std::string_view, const Config&,
                std::shared_ptr<index::AnalysisQueue>)
                 -> errors::Result<std::unique_ptr<index::Index>> {
               return errors::New("unused");
             });
       }},
      {"store",
       [](auto n) {
         RegisterKVStore(
             n,
             [](std::shared_ptr<const index::store::MergeOperator>,
                const Config&)
                 -> errors::Result<std::unique_ptr<index::store::KVStore>> {
               return errors::New("unused");
             });
       }},
      {"highlighter",
       [](auto n) { RegisterHighlighter(n, Fails<Highlighter>); }},
      {"fragmenter", [](auto n) { RegisterFragmenter(n, Fails<Fragmenter>); }},
      {"fragment formatter",
       [](auto n) { RegisterFragmentFormatter(n, Fails<FragmentFormatter>); }},
  };
}

TEST(RegistryDeathTest, DuplicateNameStopsTheProcessWithTheKindsMessage) {
  // This style re-executes the test binary for each death check, so the registrations happen in a
  // child process and "dup_unicode" stays unregistered in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Kind& k : AllKinds()) {
    SCOPED_TRACE(k.message_kind);
    const std::string want = std::string("attempted to register duplicate ") +
                             k.message_kind + " named 'dup_unicode'";
    // The first call has to succeed for the second to be the duplicate. For "store" the child's
    // stderr must contain: attempted to register duplicate store named 'dup_unicode'.
    EXPECT_DEATH(
        {
          k.register_once("dup_unicode");
          k.register_once("dup_unicode");
        },
        want);
  }
}

TEST(RegistryTest, SameNameInDifferentKindsIsNoDuplicate) {
  // One name in all eleven registries: no kind sees another's entries.
  for (const Kind& k : AllKinds()) k.register_once("shared_name_across_kinds");
  EXPECT_TRUE(KVStoreConstructorByName("shared_name_across_kinds"));
  EXPECT_TRUE(IndexTypeConstructorByName("shared_name_across_kinds"));
}

TEST(RegistryTest, DirectLookupsFindWhatWasRegisteredAndNothingElse) {
  RegisterKVStore(
      "registry_test_store",
      [](std::shared_ptr<const index::store::MergeOperator>,
         const Config& config)
          -> errors::Result<std::unique_ptr<index::store::KVStore>> {
        // Echoing the config in the error shows that the lookup returned this very constructor and
        // that its argument arrived.
        return errors::Errorf("store got {}", config.dump());
      });
  KVStoreConstructor store = KVStoreConstructorByName("registry_test_store");
  ASSERT_TRUE(store);
  EXPECT_EQ(store(nullptr, Config{{"path", ""}}).status().message(),
            R"(store got {"path":""})");
  EXPECT_FALSE(KVStoreConstructorByName("registry_test_store_missing"));
  // The name exists at this point, but only among the stores.
  EXPECT_FALSE(IndexTypeConstructorByName("registry_test_store"));
}

}  // namespace
}  // namespace trovix::registry
