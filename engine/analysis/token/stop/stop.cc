/*
 * Drops listed words from a token stream and builds such filters from configuration. Registration
 * ties the constructor to its name. The constructor checks the config, fetches the named map
 * through the cache and wraps it in a filter, which then only reads that map.
 */
#include "engine/analysis/token/stop/stop.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "engine/registry/cache.h"

namespace trovix::analysis::token::stop {

TokenStream StopTokensFilter::Filter(TokenStream input) const {
  TokenStream::List& tokens = input.tokens();
  size_t kept = 0;
  // `kept` never passes the read position, so a pointer is overwritten only after it was read:
  // the, cat, a, hat with stop words "the" and "a" leaves cat, hat and kept = 2.
  for (Token* t : tokens) {
    if (!stop_tokens_->Contains(t->text())) tokens[kept++] = t;
  }
  tokens.resize(kept);
  return input;
}

std::shared_ptr<const StopTokensFilter> NewStopTokensFilter(
    std::shared_ptr<const TokenMap> stopTokens) {
  return std::make_shared<StopTokensFilter>(std::move(stopTokens));
}

errors::Result<std::shared_ptr<const TokenFilter>> StopTokensFilterConstructor(
    const registry::Config& config, registry::Cache& cache) {
  if (!config.is_object()) return errors::New("must specify stop_token_map");
  auto it = config.find("stop_token_map");
  // get_ref below throws on a JSON value of another type, so the string check has to come first.
  if (it == config.end() || !it->is_string()) {
    return errors::New("must specify stop_token_map");
  }
  auto map = cache.TokenMapNamed(it->get_ref<const std::string&>());
  if (!map.ok()) {
    return errors::Errorf("error building stop words filter: {}",
                          map.status().message());
  }
  return std::shared_ptr<const TokenFilter>(NewStopTokensFilter(*map));
}

void RegisterStopComponents() {
  static std::once_flag once;
  std::call_once(once, [] {
    registry::RegisterTokenFilter(kName, StopTokensFilterConstructor);
  });
}

}  // namespace trovix::analysis::token::stop
