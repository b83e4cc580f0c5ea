#include "bot/settings.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "bot/app.h"

namespace quotebot {
namespace {

using trovix::errors::Result;

// The variable's value, or empty when unset.
std::string_view Value(const Environment& env, const char* name) {
  const char* v = env(name);
  return v != nullptr ? std::string_view(v) : std::string_view();
}

// A whole decimal number within [low, high], nothing else around it.
Result<int> ReadBounded(std::string_view text, const char* name, int low, int high) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return trovix::errors::New(fmt::format("{} must be a whole number from {} to {}, not {:?}",
                                           name, low, high, text));
  }
  return value;
}

}  // namespace

Result<BotSettings> ReadSettings(const Environment& env) {
  BotSettings s;
  if (auto path = Value(env, kCatalogueVariable); !path.empty()) s.Catalogue = path;
  s.MetricsAddr = Value(env, kMetricsAddrVariable);
  if (!s.MetricsAddr.empty()) {
    auto colon = s.MetricsAddr.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == s.MetricsAddr.size()) {
      return trovix::errors::New(fmt::format("{} must be host:port, not {:?}",
                                             kMetricsAddrVariable, s.MetricsAddr));
    }
  }
  if (auto v = Value(env, kHealthFailureVariable); !v.empty()) {
    auto n = ReadBounded(v, kHealthFailureVariable, 1, 86400);
    if (!n.ok()) return n.status();
    s.HealthFailure = std::chrono::seconds(*n);
  }
  if (auto v = Value(env, kMaxResultsVariable); !v.empty()) {
    auto n = ReadBounded(v, kMaxResultsVariable, kPageSize, kMaxResultsLimit);
    if (!n.ok()) return n.status();
    s.MaxResults = *n;
  }
  if (auto v = Value(env, kCacheTimeVariable); !v.empty()) {
    auto n = ReadBounded(v, kCacheTimeVariable, 0, kMaxCacheTime);
    if (!n.ok()) return n.status();
    s.CacheTime = *n;
  }
  return s;
}

Result<std::string> ReadToken(const Environment& env) {
  auto path = Value(env, kTokenFileVariable);
  if (path.empty()) return std::string(Value(env, kTokenVariable));
  std::ifstream in{std::string(path), std::ios::binary};
  std::ostringstream content;
  if (in) content << in.rdbuf();
  if (!in || in.bad()) {
    return trovix::errors::New(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  std::string token = std::move(content).str();
  if (token.ends_with('\n')) token.pop_back();
  if (token.ends_with('\r')) token.pop_back();
  return token;
}

}  // namespace quotebot
