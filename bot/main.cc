// quotebot: a Telegram inline bot that finds quotes from YouTube videos.
// No arguments; reads the catalogue (quotes.json) and the token from the
// environment (settings in the README).

#include "bot/app.h"
#include "bot/index/quote_index.h"
#include "bot/settings.h"

#include <utility>

int main() {
  const quotebot::Profile profile = quotebot::ProfileFromEnvironment();
  quotebot::RunBot(
      [profile](
          std::vector<quotebot::Quote>&& quotes,
          int max_results) -> trovix::errors::Result<quotebot::QuoteSearch> {
        auto index = quotebot::indexQuotes(std::move(quotes), profile);
        if (!index.ok()) return index.status();
        std::shared_ptr<const quotebot::QuoteIndex> shared = std::move(*index);
        if (max_results <= quotebot::kPageSize) {
          return quotebot::QuoteSearch([shared](std::string_view query) {
            return shared->Search(query);
          });
        }
        // Paging: up to max_results quotes, as Search answers ten.
        return quotebot::QuoteSearch(
            [shared, max_results](std::string_view query)
                -> trovix::errors::Result<std::vector<quotebot::Quote>> {
              auto found = shared->SearchHits(query, max_results, false);
              if (!found.ok()) return found.status();
              std::vector<quotebot::Quote> quotes;
              quotes.reserve(found->hits.size());
              for (auto& hit : found->hits)
                quotes.push_back(std::move(hit.quote));
              if (quotes.empty()) return trovix::errors::New("Quote not found");
              return quotes;
            });
      });
}
