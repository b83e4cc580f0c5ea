/*
 * Builds the "standard" analyzer from a tokenizer and two token filters looked up in a registry
 * cache, and registers it with the components it needs. Registration comes first, since the
 * constructor finds its parts by name.
 */
#include "engine/analysis/analyzer/standard/standard.h"

#include <mutex>

#include "engine/analysis/lang/en/stop_words_en.h"
#include "engine/analysis/token/lowercase/lower_case_filter.h"
#include "engine/analysis/token/stop/stop.h"
#include "engine/analysis/tokenizer/unicode/unicode_tokenizer.h"
#include "engine/registry/cache.h"

namespace trovix::analysis::analyzer::standard {

errors::Result<std::shared_ptr<const Analyzer>> AnalyzerConstructor(
    const registry::Config&, registry::Cache& cache) {
  // All three parts are looked up before the analyzer is created, so a failure returns without a
  // half-built pipeline.
  auto tokenizer = cache.TokenizerNamed(tokenizer::unicode::kName);
  if (!tokenizer.ok()) return tokenizer.status();
  auto to_lower = cache.TokenFilterNamed(token::lowercase::kName);
  if (!to_lower.ok()) return to_lower.status();
  auto stop_en = cache.TokenFilterNamed(lang::en::kStopName);
  if (!stop_en.ok()) return stop_en.status();
  auto analyzer = std::make_shared<Analyzer>();
  analyzer->Tokenizer = std::move(*tokenizer);
  // Lower-casing must stay first: the stop filter then meets "the" for a typed "The".
  analyzer->TokenFilters = {std::move(*to_lower), std::move(*stop_en)};
  return std::shared_ptr<const Analyzer>(std::move(analyzer));
}

void RegisterStandardAnalyzer() {
  static std::once_flag once;
  std::call_once(once, [] {
    tokenizer::unicode::RegisterUnicodeTokenizer();
    token::lowercase::RegisterLowerCaseFilter();
    lang::en::RegisterEnglishComponents();
    registry::RegisterAnalyzer(kName, AnalyzerConstructor);
  });
}

// It has no once_flag of its own and relies on each call being repeatable: the English components
// are registered here and requested again by RegisterStandardAnalyzer.
void RegisterAnalysisComponents() {
  token::stop::RegisterStopComponents();
  lang::en::RegisterEnglishComponents();
  RegisterStandardAnalyzer();
}

}  // namespace trovix::analysis::analyzer::standard
