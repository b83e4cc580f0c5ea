// The "drop_ignorables" token filter: removes the default-ignorable code
// points of Unicode (soft hyphen, the direction marks, zero-width joiners
// and spaces, variation selectors, ...) from every term, as ICU's
// Default_Ignorable_Code_Point property lists them. The word segmenter keeps
// most of them inside a word, where they would make "ca\u00ADfe" a term of
// its own that no typed query matches.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "engine/analysis/analyzer.h"
#include "engine/analysis/token.h"
#include "engine/errors/result.h"
#include "engine/registry/registry.h"

namespace trovix::analysis::token::fold {

inline constexpr std::string_view kIgnorablesName = "drop_ignorables";

// Stateless and immutable: one shared instance, safe for concurrent use.
class IgnorablesFilter final : public TokenFilter {
 public:
  // Rewrites terms in place and returns the stream without the tokens left
  // empty. Offsets, positions and types are unchanged.
  TokenStream Filter(TokenStream input) const override;
};

// Removes the default-ignorable code points of `term` in place and returns
// the result, a prefix of `term`. Invalid UTF-8 bytes are kept.
std::span<char> DropIgnorables(std::span<char> term);

errors::Result<std::shared_ptr<const TokenFilter>> IgnorablesFilterConstructor(
    const registry::Config& config, registry::Cache& cache);

// Registers the filter as "drop_ignorables". Idempotent and thread-safe.
void RegisterIgnorablesFilter();

}  // namespace trovix::analysis::token::fold
