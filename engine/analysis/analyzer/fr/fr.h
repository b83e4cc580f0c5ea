// The "fr" analyzer, for French text as people type it: Unicode word
// tokens, default-ignorable characters dropped, diacritics folded,
// apostrophe look-alikes read as ', French elision removed, lower case,
// French stop words removed. Folding comes before the apostrophes, so that
// an apostrophe a removed mark leaves at a term's end is cut off too. "L’Été"
// and "l'ete" give the same term "ete". Words keep their endings: stemming
// them, measured on the quote index's French relevance set, ranked the expected
// quotes lower and found none more.
//
// "fr_prefix" is the same chain without the stop list: it analyses the
// unfinished last word of an as-you-type query, which may be the start of a
// longer word ("pour" of "pourtant") even where it is a stop word itself.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "engine/analysis/analyzer.h"
#include "engine/errors/result.h"
#include "engine/registry/registry.h"

namespace trovix::analysis::analyzer::fr {

inline constexpr std::string_view kName = "fr";
inline constexpr std::string_view kPrefixName = "fr_prefix";

// The registered components the analyzers are built from, in order: the
// tokenizer, then the token filters. "fr_prefix" leaves out the last one.
inline constexpr std::string_view kTokenizer = "unicode";
inline constexpr std::array<std::string_view, 6> kTokenFilters = {
    "drop_ignorables", "fold_diacritics", "apostrophe",
    "elision_fr",      "to_lower",        "stop_fr"};

// Builds "fr" (or, with `without_stop_words`, "fr_prefix") from the cache's
// components above; the first failure of the cache is returned unchanged.
errors::Result<std::shared_ptr<const Analyzer>> BuildFrenchAnalyzer(
    registry::Cache& cache, bool without_stop_words);

// Registers analyzers "fr" and "fr_prefix" together with every component
// they are built from. Idempotent and thread-safe.
void RegisterFrenchAnalyzers();

}  // namespace trovix::analysis::analyzer::fr
