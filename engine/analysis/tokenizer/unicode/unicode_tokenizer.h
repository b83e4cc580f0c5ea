// The "unicode" tokenizer: cuts UTF-8 text into word tokens at the word
// boundaries of Unicode Standard Annex #29 (engine/unicode/word_segmenter.h)
// and drops the segments that are not words (white space, punctuation,
// symbols, emoji).
//
// Each kept token views its bytes in the input (nothing is copied), carries
// its byte offsets, its position among the kept tokens (1, 2, 3, ...) and a
// type: Numeric for numbers, Ideographic for kana words and ideographs,
// AlphaNumeric for every other word.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string_view>

#include "engine/analysis/analyzer.h"
#include "engine/analysis/token.h"
#include "engine/errors/result.h"
#include "engine/registry/registry.h"

namespace trovix::analysis::tokenizer::unicode {

// The name the tokenizer is registered under.
inline constexpr std::string_view kName = "unicode";

// Stateless and immutable: one instance is shared by every analyzer and
// thread, and any number of threads may tokenize at once.
class UnicodeTokenizer final : public Tokenizer {
 public:
  // Never fails; any bytes are accepted (invalid UTF-8 is never part of a
  // token). Terms view `input`, which must outlive the returned stream.
  TokenStream Tokenize(std::span<char> input) const override;
};

// Ignores the configuration and the cache; returns the shared tokenizer.
errors::Result<std::shared_ptr<const Tokenizer>> UnicodeTokenizerConstructor(
    const registry::Config& config, registry::Cache& cache);

// Registers the tokenizer as "unicode". Idempotent and thread-safe.
void RegisterUnicodeTokenizer();

}  // namespace trovix::analysis::tokenizer::unicode
