// The operator's settings of the bot beyond the token: where the catalogue
// is, where metrics are served, how many results an answer may page through
// and how long Telegram may cache it. Each is an environment variable; unset
// or empty, each leaves the bot exactly as it is without it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "engine/errors/result.h"

namespace quotebot {

inline constexpr char kCatalogueVariable[] = "QUOTEBOT_CATALOGUE";
inline constexpr char kMetricsAddrVariable[] = "QUOTEBOT_METRICS_ADDR";
inline constexpr char kHealthFailureVariable[] =
    "QUOTEBOT_HEALTH_FAILURE_SECONDS";
inline constexpr char kMaxResultsVariable[] = "QUOTEBOT_MAX_RESULTS";
inline constexpr char kCacheTimeVariable[] = "QUOTEBOT_CACHE_TIME";
inline constexpr char kTokenFileVariable[] = "TELEGRAM_TOKEN_FILE";

// Results per answer page, and the most QUOTEBOT_MAX_RESULTS may allow.
inline constexpr int kPageSize = 10;
inline constexpr int kMaxResultsLimit = 50;
// Largest QUOTEBOT_CACHE_TIME, in seconds: one day.
inline constexpr int kMaxCacheTime = 86400;

struct BotSettings {
  std::string Catalogue = "quotes.json";
  // "host:port" of the metrics and health server; empty: none.
  std::string MetricsAddr;
  // How long polls may fail before /healthz answers 503.
  std::chrono::seconds HealthFailure{60};
  // Results an answer pages through, kPageSize to kMaxResultsLimit; at
  // kPageSize there is one page and no "next_offset".
  int MaxResults = kPageSize;
  // The answer's "cache_time" in seconds; 0 leaves it out.
  int CacheTime = 0;
};

using Environment = std::function<const char*(const char* name)>;

// Reads the settings; an ill-formed value fails with a message naming the
// variable and what it accepts.
trovix::errors::Result<BotSettings> ReadSettings(const Environment& env);

// The bot's token: the content of the file TELEGRAM_TOKEN_FILE names, less
// one trailing line break, when that variable is set and not empty (a file
// that cannot be read fails with the system's reason); otherwise
// TELEGRAM_TOKEN exactly as read, an unset variable reading as empty.
trovix::errors::Result<std::string> ReadToken(const Environment& env);

}  // namespace quotebot
