// The "elision_fr" token filter: removes the French elided article,
// pronoun or conjunction at the front of a term, so "l'argent" and
// "d'explication" give "argent" and "explication" (l' d' j' m' n' s' t' c'
// qu' jusqu' lorsqu' puisqu' quoiqu', in any letter case). It expects the
// ASCII apostrophe: the "apostrophe" filter runs first.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "engine/analysis/analyzer.h"
#include "engine/analysis/token.h"
#include "engine/errors/result.h"
#include "engine/registry/registry.h"

namespace trovix::analysis::lang::fr {

inline constexpr std::string_view kElisionName = "elision_fr";

// Stateless and immutable: one shared instance, safe for concurrent use.
class ElisionFilter final : public TokenFilter {
 public:
  // Cuts the elided front of every term (the term then views the rest of
  // its bytes) and returns the stream. Offsets, positions and types are
  // unchanged. A term that is nothing but an elided word and its apostrophe
  // leaves the stream.
  TokenStream Filter(TokenStream input) const override;
};

// `term` without its elided front, a suffix of `term`; `term` itself when
// it has none. Only the first apostrophe counts: "qu'aujourd'hui" gives
// "aujourd'hui"; apostrophes right after the elided word go with it.
std::span<char> RemoveElision(std::span<char> term);

errors::Result<std::shared_ptr<const TokenFilter>> ElisionFilterConstructor(
    const registry::Config& config, registry::Cache& cache);

}  // namespace trovix::analysis::lang::fr
