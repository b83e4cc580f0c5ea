// The "standard" analyzer: Unicode word tokens, lower-cased, without English
// stop words.
#pragma once

#include <memory>
#include <string_view>

#include "engine/analysis/analyzer.h"
#include "engine/errors/result.h"
#include "engine/registry/registry.h"

namespace trovix::analysis::analyzer::standard {

inline constexpr std::string_view kName = "standard";

// Builds the analyzer from the cache's tokenizer "unicode" and token filters
// "to_lower" then "stop_en" (lower-casing first, so capitalised stop words
// go too). The first failure of the cache is returned unchanged.
errors::Result<std::shared_ptr<const Analyzer>> AnalyzerConstructor(
    const registry::Config& config, registry::Cache& cache);

// Registers analyzer "standard", together with the components it is built
// from ("unicode", "to_lower", "stop_en"). Idempotent and thread-safe.
void RegisterStandardAnalyzer();

// Every analysis component this library group provides: the stop filter
// type "stop_tokens", the English stop list and filter, and "standard".
// Idempotent and thread-safe.
void RegisterAnalysisComponents();

}  // namespace trovix::analysis::analyzer::standard
