// English stop words: the token map and token filter "stop_en".
#pragma once

#include <memory>
#include <string_view>

#include "engine/analysis/analyzer.h"
#include "engine/analysis/token_map.h"
#include "engine/errors/result.h"
#include "engine/registry/registry.h"

namespace trovix::analysis::lang::en {

// Registered name of both the English stop list (token map) and the English
// stop filter (token filter); they live in different registries.
inline constexpr std::string_view kStopName = "stop_en";

// The English stop list in the token-map format (token_map.h): 174 words,
// lower case, contracted forms with an ASCII apostrophe.
extern const std::string_view EnglishStopWords;

// Constructor of token map "stop_en": a new map loaded from EnglishStopWords.
errors::Result<std::shared_ptr<const TokenMap>> TokenMapConstructor(
    const registry::Config& config, registry::Cache& cache);

// Constructor of token filter "stop_en": a stop filter over the cache's token
// map "stop_en"; the cache's error is returned unchanged.
errors::Result<std::shared_ptr<const TokenFilter>> StopTokenFilterConstructor(
    const registry::Config& config, registry::Cache& cache);

// Registers token map "stop_en" and token filter "stop_en". Idempotent and
// thread-safe.
void RegisterEnglishComponents();

}  // namespace trovix::analysis::lang::en
