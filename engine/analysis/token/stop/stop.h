// The stop-token filter: removes tokens whose term is in a word set.
#pragma once

#include <memory>
#include <string_view>

#include "engine/analysis/analyzer.h"
#include "engine/analysis/token_map.h"
#include "engine/errors/result.h"
#include "engine/registry/registry.h"

namespace trovix::analysis::token::stop {

// Registered name of the general stop filter type.
inline constexpr std::string_view kName = "stop_tokens";

// Drops every token whose term is in `stopTokens`, compacting the stream in
// place; kept tokens keep their positions and offsets, so positions have
// gaps where stop words were. Immutable; shares a read-only map.
class StopTokensFilter : public TokenFilter {
 public:
  explicit StopTokensFilter(std::shared_ptr<const TokenMap> stopTokens)
      : stop_tokens_(std::move(stopTokens)) {}

  TokenStream Filter(TokenStream input) const override;

 private:
  std::shared_ptr<const TokenMap> stop_tokens_;  // set at construction
};

std::shared_ptr<const StopTokensFilter> NewStopTokensFilter(
    std::shared_ptr<const TokenMap> stopTokens);

// Constructor of "stop_tokens": config["stop_token_map"] must be a string
// (else "must specify stop_token_map"), the name of a token map the cache
// builds (a failure is reported as "error building stop words filter: %v").
errors::Result<std::shared_ptr<const TokenFilter>> StopTokensFilterConstructor(
    const registry::Config& config, registry::Cache& cache);

// Registers token filter "stop_tokens". Idempotent and thread-safe.
void RegisterStopComponents();

}  // namespace trovix::analysis::token::stop
