#include "bot/app.h"

#include <sys/resource.h>

#include <cstdlib>
#include <exception>
#include <utility>

#include "bot/catalogue.h"
#include "bot/logger.h"
#include "telegram/client.h"

namespace quotebot {

namespace {

// Takes the whole limit on open files the system allows (the soft limit is
// often 1024 below a far higher hard one): the client bounds its answers in
// flight by it.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

void RunBot(const SearchBuilder& build_search) {
  RaiseOpenFileLimit();
  // Stays open for the life of the process; nothing reads it after ReadAll.
  auto file = CatalogueFile::Open(kCatalogueFileName);
  if (!file.ok()) log::Fatalf("Could not open quote file: {}\n", file.status().message());
  auto bytes = (*file)->ReadAll();
  if (!bytes.ok()) log::Fatalf("Could not read quote file: {}\n", bytes.status().message());
  auto quotes = DecodeCatalogue(*bytes);
  if (!quotes.ok()) {
    log::Fatalf("Could not Unmarshal  quote file: {}\n", quotes.status().message());
  }
  std::string().swap(*bytes);
  auto search = build_search(std::move(*quotes));
  if (!search.ok()) log::Fatalf("Could not index quotes: {}\n", search.status().message());

  const char* token = std::getenv(kTokenVariable);
  telegram::Settings settings;
  settings.Token = token != nullptr ? token : "";
  if (const char* api = std::getenv(kApiURLVariable); api != nullptr && *api != '\0') {
    settings.BaseURL = api;
  }
  // Whatever a line holds (an error text, a reply echoed back, a quote), it
  // never shows the token or the address's password.
  log::SetRedaction([token = settings.Token, url = settings.BaseURL](std::string_view message) {
    return telegram::MaskPassword(telegram::MaskToken(message, token), url);
  });
  settings.PollTimeout = std::chrono::seconds(10);
  settings.Limit = 0;
  auto client = telegram::Client::New(std::move(settings));
  if (!client.ok()) {
    log::Fatalf("Colud not connect to telegram: {}\n", client.status().message());
  }
  (*client)->HandleInlineQuery(InlineHandler(std::move(*search), **client));
  log::Print("Bot started");
  (*client)->Start();
  // Start returns only if the client is stopped, which nothing does.
  std::_Exit(0);
}

}  // namespace quotebot
