/*
 * Assembles the French analyzers from components that a registry cache looks up by name.
 * RegisterFrenchAnalyzers registers the components and two constructors, which differ only in the
 * flag they pass to BuildFrenchAnalyzer. It has to run before a cache is asked for either
 * analyzer.
 */
#include "engine/analysis/analyzer/fr/fr.h"

#include <mutex>

#include "engine/analysis/lang/fr/stop_words_fr.h"
#include "engine/analysis/token/apostrophe/apostrophe_filter.h"
#include "engine/analysis/token/fold/fold_filter.h"
#include "engine/analysis/token/fold/ignorable_filter.h"
#include "engine/analysis/token/lowercase/lower_case_filter.h"
#include "engine/analysis/token/stop/stop.h"
#include "engine/analysis/tokenizer/unicode/unicode_tokenizer.h"
#include "engine/registry/cache.h"

namespace trovix::analysis::analyzer::fr {

errors::Result<std::shared_ptr<const Analyzer>> BuildFrenchAnalyzer(
    registry::Cache& cache, bool without_stop_words) {
  auto tokenizer = cache.TokenizerNamed(kTokenizer);
  if (!tokenizer.ok()) return tokenizer.status();
  auto analyzer = std::make_shared<Analyzer>();
  analyzer->Tokenizer = std::move(*tokenizer);
  // The stop filter is left out by count, six names or five, so it must stay last in
  // kTokenFilters; a name added after it would be dropped from "fr_prefix" in its place.
  const size_t filters = kTokenFilters.size() - (without_stop_words ? 1 : 0);
  for (size_t i = 0; i < filters; ++i) {
    auto filter = cache.TokenFilterNamed(kTokenFilters[i]);
    if (!filter.ok()) return filter.status();
    // Analyze applies the filters in the order they are pushed here.
    analyzer->TokenFilters.push_back(std::move(*filter));
  }
  return std::shared_ptr<const Analyzer>(std::move(analyzer));
}

void RegisterFrenchAnalyzers() {
  static std::once_flag once;
  // Later calls do nothing, and a concurrent caller waits until the first has finished
  // registering.
  std::call_once(once, [] {
    tokenizer::unicode::RegisterUnicodeTokenizer();
    token::fold::RegisterIgnorablesFilter();
    token::apostrophe::RegisterApostropheFilter();
    token::lowercase::RegisterLowerCaseFilter();
    token::fold::RegisterFoldFilter();
    token::stop::RegisterStopComponents();
    lang::fr::RegisterFrenchComponents();
    registry::RegisterAnalyzer(
        kName, [](const registry::Config&, registry::Cache& cache) {
          return BuildFrenchAnalyzer(cache, false);
        });
    registry::RegisterAnalyzer(
        kPrefixName, [](const registry::Config&, registry::Cache& cache) {
          return BuildFrenchAnalyzer(cache, true);
        });
  });
}

}  // namespace trovix::analysis::analyzer::fr
