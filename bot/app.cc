#include "bot/app.h"

#include <cstdlib>
#include <exception>

#include "bot/catalogue.h"
#include "bot/logger.h"
#include "bot/webhook/service.h"
#include "telegram/client.h"

namespace quotebot {

void RunBot(const SearchBuilder& build_search) {
  // Webhook mode's settings are checked before anything else starts; without
  // QUOTEBOT_WEBHOOK_URL there are none and the bot polls.
  auto webhook_settings = webhook::ReadSettings(std::getenv);
  if (!webhook_settings.ok()) {
    log::Fatalf("Could not read the webhook settings: {}\n", webhook_settings.status().message());
  }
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
  auto search = build_search(*quotes);
  if (!search.ok()) log::Fatalf("Could not index quotes: {}\n", search.status().message());

  const char* token = std::getenv(kTokenVariable);
  telegram::Settings settings;
  settings.Token = token != nullptr ? token : "";
  if (const char* api = std::getenv(kApiURLVariable); api != nullptr && *api != '\0') {
    settings.BaseURL = api;
  }
  settings.PollTimeout = std::chrono::seconds(10);
  settings.Limit = 0;
  auto client = telegram::Client::New(std::move(settings));
  if (!client.ok()) {
    log::Fatalf("Colud not connect to telegram: {}\n", client.status().message());
  }
  if (*webhook_settings) {
    auto service = webhook::Service::Start(**webhook_settings, **client, std::move(*search));
    if (!service.ok()) log::Fatalf("Could not start the webhook: {}\n", service.status().message());
    log::Print("Bot started");
    (*service)->Serve();
    std::_Exit(0);
  }
  (*client)->HandleInlineQuery(InlineHandler(std::move(*search), **client));
  log::Print("Bot started");
  (*client)->Start();
  // Start returns only if the client is stopped, which nothing does.
  std::_Exit(0);
}

}  // namespace quotebot
