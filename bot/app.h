// The bot's start-up sequence and service loop, shared by the quotebot
// program and the test build that swaps in a stand-in search.
#pragma once

#include <functional>
#include <vector>

#include "bot/inline_handler.h"
#include "bot/quote.h"
#include "engine/errors/result.h"

namespace quotebot {

// Builds the search over the whole catalogue, which it takes over (so that
// the process holds one copy of it); its error text becomes the "Could not
// index quotes: " message.
using SearchBuilder =
    std::function<trovix::errors::Result<QuoteSearch>(std::vector<Quote>&& quotes)>;

// Environment variable with the Bot API base address (default: Telegram's).
inline constexpr char kApiURLVariable[] = "TELEGRAM_API_URL";
inline constexpr char kTokenVariable[] = "TELEGRAM_TOKEN";

// Reads quotes.json from the working directory, builds the search, connects
// to Telegram with TELEGRAM_TOKEN, logs "Bot started" and serves inline
// queries for the rest of the process's life. Every start-up failure is one
// fatal log line and exit status 1.
[[noreturn]] void RunBot(const SearchBuilder& build_search);

}  // namespace quotebot
