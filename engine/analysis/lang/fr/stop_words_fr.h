// French stop words: the token map and token filter "stop_fr", and the
// registration of every French component.
#pragma once

#include <memory>
#include <string_view>

#include "engine/analysis/analyzer.h"
#include "engine/analysis/token_map.h"
#include "engine/errors/result.h"
#include "engine/registry/registry.h"

namespace trovix::analysis::lang::fr {

// Registered name of both the French stop list (token map) and the French
// stop filter (token filter); they live in different registries.
inline constexpr std::string_view kStopName = "stop_fr";

// The French stop list in the token-map format (token_map.h): the commonest
// function words, lower case and without diacritics, as the "fr" analyzer
// folds its terms before the list is consulted ("à" is "a", "où" is "ou").
extern const std::string_view FrenchStopWords;

// Registers token map "stop_fr", token filter "stop_fr" and token filter
// "elision_fr". Idempotent and thread-safe.
void RegisterFrenchComponents();

}  // namespace trovix::analysis::lang::fr
