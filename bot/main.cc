// quotebot: a Telegram inline bot that finds quotes from YouTube videos.
// No arguments; reads quotes.json and TELEGRAM_TOKEN.

#include "bot/app.h"
#include "bot/index/quote_index.h"

#include <utility>

int main() {
  quotebot::RunBot([](std::vector<quotebot::Quote>&& quotes)
                       -> trovix::errors::Result<quotebot::QuoteSearch> {
    auto index = quotebot::indexQuotes(std::move(quotes));
    if (!index.ok()) return index.status();
    std::shared_ptr<const quotebot::QuoteIndex> shared = std::move(*index);
    return quotebot::QuoteSearch(
        [shared](std::string_view query) { return shared->Search(query); });
  });
}
