// Runs in its own process with nothing registered at first, so that the
// standard analyzer's constructor can be seen failing on missing parts.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/analysis/analyzer/standard/standard.h"
#include "engine/analysis/lang/en/stop_words_en.h"
#include "engine/analysis/token/lowercase/lower_case_filter.h"
#include "engine/analysis/tokenizer/unicode/unicode_tokenizer.h"
#include "engine/registry/cache.h"

namespace trovix::analysis::analyzer::standard {
namespace {

TEST(StandardAnalyzerPartsTest, MissingPartsFailUnchangedAndNothingIsKept) {
  registry::Cache cache;
  auto build = [&] { return AnalyzerConstructor(registry::Config(), cache); };

  EXPECT_EQ(build().status().message(),
            "no tokenizer with name or type 'unicode' registered");
  tokenizer::unicode::RegisterUnicodeTokenizer();
  EXPECT_EQ(build().status().message(),
            "no token filter with name or type 'to_lower' registered");
  token::lowercase::RegisterLowerCaseFilter();
  EXPECT_EQ(build().status().message(),
            "no token filter with name or type 'stop_en' registered");
  lang::en::RegisterEnglishComponents();
  auto analyzer = build();
  ASSERT_TRUE(analyzer.ok()) << analyzer.status().message();
  EXPECT_EQ((*analyzer)->TokenFilters.size(), 2u);

  // Through the cache the name must be registered too; until then the
  // lookup fails and stores nothing.
  EXPECT_EQ(cache.AnalyzerNamed(kName).status().message(),
            "no analyzer with name or type 'standard' registered");
  RegisterStandardAnalyzer();
  EXPECT_TRUE(cache.AnalyzerNamed(kName).ok());
}

}  // namespace
}  // namespace trovix::analysis::analyzer::standard
