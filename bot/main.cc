// quotebot: a Telegram inline bot that finds quotes from YouTube videos.
// No arguments; reads quotes.json, TELEGRAM_TOKEN and QUOTEBOT_PROFILE.

#include "bot/app.h"
#include "bot/index/quote_index.h"

#include <utility>

int main() {
  const quotebot::Profile profile = quotebot::ProfileFromEnvironment();
  quotebot::RunBot([profile](std::vector<quotebot::Quote>&& quotes)
                       -> trovix::errors::Result<quotebot::QuoteSearch> {
    auto index = quotebot::indexQuotes(std::move(quotes), profile);
    if (!index.ok()) return index.status();
    std::shared_ptr<const quotebot::QuoteIndex> shared = std::move(*index);
    return quotebot::QuoteSearch(
        [shared](std::string_view query) { return shared->Search(query); });
  });
}
