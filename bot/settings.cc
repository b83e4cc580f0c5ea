#include "bot/settings.h"

#include <charconv>

#include <fmt/format.h>

#include "bot/app.h"
#include "bot/catalogue.h"

namespace quotebot {
namespace {

using trovix::errors::Result;

// The variable's value, or empty when unset.
std::string_view Value(const Environment& env, const char* name) {
  const char* v = env(name);
  return v != nullptr ? std::string_view(v) : std::string_view();
}

// A whole decimal number within [low, high], nothing else around it.
Result<int> ReadBounded(std::string_view text, const char* name, int low,
                        int high) {
  int value = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low ||
      value > high) {
    return trovix::errors::New(
        fmt::format("{} must be a whole number from {} to {}, not {:?}", name,
                    low, high, text));
  }
  return value;
}

}  // namespace

Result<BotSettings> ReadSettings(const Environment& env) {
  BotSettings s;
  if (auto path = Value(env, kCatalogueVariable); !path.empty())
    s.Catalogue = path;
  s.MetricsAddr = Value(env, kMetricsAddrVariable);
  if (!s.MetricsAddr.empty()) {
    // One address, a port in decimal: the server would read a list
    // (",") or a port with a suffix ("9464s") as something else.
    std::string_view addr = s.MetricsAddr;
    auto colon = addr.rfind(':');
    bool ok =
        colon != std::string::npos && colon > 0 &&
        addr.find(',') == addr.npos &&
        ReadBounded(addr.substr(colon + 1), kMetricsAddrVariable, 1, 65535)
            .ok();
    if (!ok) {
      return trovix::errors::New(
          fmt::format("{} must be host:port (port 1 to 65535), not {:?}",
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
  // Read as the catalogue is: "open <path>: <reason>", "read <path>: ...".
  auto file = CatalogueFile::Open(std::string(path));
  if (!file.ok()) return file.status();
  auto token = (*file)->ReadAll();
  if (!token.ok()) return token.status();
  if (token->ends_with('\n')) token->pop_back();
  if (token->ends_with('\r')) token->pop_back();
  return token;
}

}  // namespace quotebot
