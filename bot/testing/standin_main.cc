// quotebot_standin: the quotebot program with a stand-in search, for the
// end-to-end tests of start-up, the Bot API client and the answers, so they
// do not depend on the search engine. A quote matches when it contains every
// word of the query (ASCII case folded); at most ten (or the paging
// setting's number), in catalogue order. A
// query word "FAULT" makes the search throw, to exercise the handler tasks'
// fault catching; "SLEEP<n>" makes it take n seconds first, to fill the
// handler workers.

#include <algorithm>
#include <cctype>
#include <csignal>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bot/app.h"

namespace {

std::string Fold(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

int main() {
  quotebot::RunBot(
      [](std::vector<quotebot::Quote>&& quotes,
         int max_results) -> trovix::errors::Result<quotebot::QuoteSearch> {
        auto catalogue =
            std::make_shared<std::vector<quotebot::Quote>>(std::move(quotes));
        const size_t most = static_cast<size_t>(max_results);
        return quotebot::QuoteSearch(
            [catalogue, most](std::string_view query)
                -> trovix::errors::Result<std::vector<quotebot::Quote>> {
              std::vector<std::string> words;
              std::istringstream in{std::string(query)};
              for (std::string w; in >> w;) {
                if (w == "FAULT")
                  throw std::runtime_error("stand-in search fault");
                if (w.starts_with("SLEEP")) {
                  std::this_thread::sleep_for(
                      std::chrono::seconds(std::atoi(w.c_str() + 5)));
                  continue;
                }
                words.push_back(Fold(w));
              }
              std::vector<quotebot::Quote> found;
              if (words.empty()) return trovix::errors::New("Quote not found");
              for (const auto& q : *catalogue) {
                std::string text = Fold(q.Quote);
                if (std::all_of(words.begin(), words.end(),
                                [&](const std::string& w) {
                                  return text.find(w) != text.npos;
                                })) {
                  found.push_back(q);
                  if (found.size() == most) break;
                }
              }
              if (found.empty()) return trovix::errors::New("Quote not found");
              return found;
            });
      });
}
