// The "apostrophe" token filter: every apostrophe look-alike inside a term
// (’ U+2019, ‘ U+2018, ‛ U+201B, ′ U+2032, ʼ U+02BC, ＇ U+FF07) becomes the
// ASCII apostrophe, so that "c’est" typed on a phone and "c'est" typed on a
// keyboard give one term. An apostrophe at either end of a term is a
// quotation mark, not part of the word, and is cut off: "ʼami" (U+02BC is a
// letter to the word segmenter) gives "ami", and a term of apostrophes only
// leaves the stream.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "engine/analysis/analyzer.h"
#include "engine/analysis/token.h"
#include "engine/errors/result.h"
#include "engine/registry/registry.h"

namespace trovix::analysis::token::apostrophe {

inline constexpr std::string_view kName = "apostrophe";

// Stateless and immutable: one shared instance, safe for concurrent use.
class ApostropheFilter final : public TokenFilter {
 public:
  // Rewrites terms in place (every look-alike is longer than ASCII ') and
  // returns the stream without the tokens left empty; offsets, positions
  // and types are unchanged.
  TokenStream Filter(TokenStream input) const override;
};

// Unifies the apostrophes of `term` in place and returns the result without
// its leading and trailing apostrophes, a part of `term`. Other bytes,
// invalid UTF-8 included, are kept.
std::span<char> UnifyApostrophes(std::span<char> term);

errors::Result<std::shared_ptr<const TokenFilter>> ApostropheFilterConstructor(
    const registry::Config& config, registry::Cache& cache);

// Registers the filter as "apostrophe". Idempotent and thread-safe.
void RegisterApostropheFilter();

}  // namespace trovix::analysis::token::apostrophe
