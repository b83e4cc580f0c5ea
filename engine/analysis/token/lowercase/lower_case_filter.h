// The "to_lower" token filter: replaces every term by its lower-cased form
// (the Unicode simple lower-case mapping, with the final-sigma rule), with no
// accent folding or other normalisation: "ÉTÉ" becomes "été".
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string_view>

#include "engine/analysis/analyzer.h"
#include "engine/analysis/token.h"
#include "engine/errors/result.h"
#include "engine/registry/registry.h"

namespace trovix::analysis::token::lowercase {

// The name the filter is registered under.
inline constexpr std::string_view kName = "to_lower";

// Stateless and immutable: one shared instance, safe for concurrent use.
class LowerCaseFilter final : public TokenFilter {
 public:
  // Lower-cases every term of `input` and returns the same stream. Offsets,
  // positions and types are unchanged. Term bytes are rewritten in place
  // (they usually belong to the buffer being analysed); only a term that
  // grows in UTF-8 gets new bytes, from the stream's storage.
  TokenStream Filter(TokenStream input) const override;
};

// Lower-cases one term and returns the result.
//
// Works in place while no code point grows in UTF-8: the result is then a
// prefix of `term` (shorter when a code point shrank, with the rest moved
// down). A code point at the very end of the term whose lower case is σ
// becomes ς. Bytes that are not valid UTF-8 are kept as they are. When a
// code point's lower case is longer (Ⱥ U+023A to ⱥ U+2C65), the result is
// new bytes from `storage`: the part already done followed by the rest of
// the term lower-cased code point by code point (there, without the
// final-sigma rule, and with each invalid byte written as U+FFFD).
std::span<char> LowerCaseTerm(std::span<char> term, TokenStream& storage);

// Ignores the configuration and the cache; returns the shared filter.
errors::Result<std::shared_ptr<const TokenFilter>> LowerCaseFilterConstructor(
    const registry::Config& config, registry::Cache& cache);

// Registers the filter as "to_lower". Idempotent and thread-safe.
void RegisterLowerCaseFilter();

}  // namespace trovix::analysis::token::lowercase
