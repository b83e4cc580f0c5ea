#include "engine/analysis/lang/fr/stop_words_fr.h"

#include <gtest/gtest.h>

#include "engine/registry/cache.h"

namespace trovix::analysis::lang::fr {
namespace {

TEST(FrenchStopWordsTest, ListsFunctionWordsFoldedAndKeepsContentWords) {
  RegisterFrenchComponents();
  registry::Cache cache;
  auto words = cache.TokenMapNamed(kStopName);
  ASSERT_TRUE(words.ok()) << words.status().message();
  for (const char* w : {"le", "la", "les", "de", "du", "des", "un", "une", "et",
                        "a", "au", "ou", "ca", "qui", "que", "est"}) {
    EXPECT_TRUE((*words)->Contains(w)) << w;
  }
  // Content words, and the words the list keeps on purpose; no accented
  // entry either, since terms are folded before the list is consulted.
  for (const char* w : {"chien", "argent", "pas", "rien", "ete", "avoir",
                        "comme", "quand", "\u00e0", "o\u00f9", "|", ""}) {
    EXPECT_FALSE((*words)->Contains(w)) << w;
  }
  auto filter = cache.TokenFilterNamed(kStopName);
  ASSERT_TRUE(filter.ok()) << filter.status().message();
}

}  // namespace
}  // namespace trovix::analysis::lang::fr
