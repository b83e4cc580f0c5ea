/*
 * Assembles the bot in App's constructor, in dependency order: settings, catalogue, search, token,
 * client, then the answering path and the metrics server. Inline queries reach the search through
 * the ServingSearch forwarder, either from the webhook service or from the polling client, and the
 * reloader works on that same ServingSearch. Run blocks in one of the two receivers and then waits
 * for the flag that Stop sets under the mutex. RunBot ties this to signals and ends the process.
 */
#include "bot/app.h"

#include <sys/resource.h>

#include <cstdlib>
#include <exception>
#include <utility>

#include "bot/catalogue.h"
#include "bot/logger.h"
#include "bot/metrics.h"
#include "bot/signals.h"
#include "bot/systemd.h"
#include "bot/webhook/service.h"
#include "telegram/client.h"

namespace quotebot {
namespace {

// Takes the whole limit on open files the system allows (the soft limit is
// often 1024 below a far higher hard one): the client bounds its answers in
// flight by it.
void RaiseOpenFileLimit() {
  rlimit limit{};
  // If either call fails the old limit stays and the start-up goes on.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Runs in the member initialiser list, before the constructor's body. The value is taken without a
// second check, so this relies on Fatalf ending the process.
BotSettings ReadSettingsOrDie() {
  auto settings = ReadSettings(std::getenv);
  if (!settings.ok())
    log::Fatalf("Bad setting: {}\n", settings.status().message());
  return std::move(*settings);
}

// No value unless QUOTEBOT_WEBHOOK_URL is set (the bot then polls).
std::optional<webhook::Settings> ReadWebhookSettingsOrDie() {
  auto settings = webhook::ReadSettings(std::getenv);
  if (!settings.ok()) {
    log::Fatalf("Could not read the webhook settings: {}\n",
                settings.status().message());
  }
  return std::move(*settings);
}

}  // namespace

App::App(SearchBuilder build_search)
    : settings_(ReadSettingsOrDie()),
      webhook_settings_(ReadWebhookSettingsOrDie()) {
  // Has to come before the client is created, since the client bounds its work by this limit.
  RaiseOpenFileLimit();
  const auto started = std::chrono::steady_clock::now();
  auto file = CatalogueFile::Open(settings_.Catalogue);
  if (!file.ok())
    log::Fatalf("Could not open quote file: {}\n", file.status().message());
  catalogue_file_ = std::move(*file);
  auto bytes = catalogue_file_->ReadAll();
  if (!bytes.ok())
    log::Fatalf("Could not read quote file: {}\n", bytes.status().message());
  auto quotes = DecodeCatalogue(*bytes);
  if (!quotes.ok()) {
    log::Fatalf("Could not Unmarshal  quote file: {}\n",
                quotes.status().message());
  }
  // Swapping with an empty temporary releases the file's buffer now; clear() could keep the
  // capacity for the rest of the constructor.
  std::string().swap(*bytes);
  // Taken before quotes is moved into build_search; the metrics and ServingSearch both need the
  // number later.
  const size_t count = quotes->size();
  auto search = build_search(std::move(*quotes), settings_.MaxResults);
  if (!search.ok())
    log::Fatalf("Could not index quotes: {}\n", search.status().message());
  // Covers opening, reading, decoding and indexing, but not the token or the connection to
  // Telegram.
  const auto took = std::chrono::steady_clock::now() - started;

  auto token = ReadToken(std::getenv);
  if (!token.ok())
    log::Fatalf("Could not read token file: {}\n", token.status().message());
  if (!settings_.MetricsAddr.empty()) {
    metrics_ = std::make_unique<BotMetrics>(settings_.HealthFailure);
    metrics_->CatalogueLoaded(true, count, took);
  }
  telegram::Settings telegram;
  telegram.Token = std::move(*token);
  if (const char* api = std::getenv(kApiURLVariable);
      api != nullptr && *api != '\0') {
    telegram.BaseURL = api;
  }
  // Whatever a line holds (an error text, a reply echoed back, a quote), it
  // never shows the token or the address's password.
  log::SetRedaction([token = telegram.Token,
                     url = telegram.BaseURL](std::string_view message) {
    // The lambda holds its own copies of the token and address, because the settings are moved
    // into the client below. It is installed before Client::New so that a failure to connect is
    // already logged through it.
    return telegram::MaskPassword(telegram::MaskToken(message, token), url);
  });
  telegram.PollTimeout = std::chrono::seconds(10);
  telegram.Limit = 0;
  // Null when no metrics address is set, as are the other uses of metrics_.get() below.
  telegram.Observer = metrics_.get();
  telegram.Log = [](std::string_view message, std::string_view where) {
    if (where.empty()) {
      log::Print(message);
    } else {
      log::PrintWithTrace(message, where);
    }
  };
  auto client = telegram::Client::New(std::move(telegram));
  if (!client.ok()) {
    log::Fatalf("Colud not connect to telegram: {}\n",
                client.status().message());
  }
  client_ = std::move(*client);

  serving_ = std::make_unique<ServingSearch>(std::move(*search), count);
  // build_search can be moved from here because its only call in this constructor is done; the
  // reloader keeps it for later catalogues.
  reloader_ = std::make_unique<CatalogueReloader>(
      settings_.Catalogue, std::move(build_search), settings_.MaxResults,
      *serving_, metrics_.get());
  AnswerOptions answers{.MaxResults = settings_.MaxResults,
                        .CacheTime = settings_.CacheTime,
                        .Observer = metrics_.get()};
  // Exactly one receiver is wired up. In webhook mode the client gets no inline handler here and
  // is handed to the service instead.
  if (webhook_settings_) {
    auto service = webhook::Service::Start(*webhook_settings_, *client_,
                                           serving_->Forwarder(), answers);
    if (!service.ok())
      log::Fatalf("Could not start the webhook: {}\n",
                  service.status().message());
    webhook_ = std::move(*service);
  } else {
    client_->HandleInlineQuery(
        InlineHandler(serving_->Forwarder(), *client_, answers));
  }

  // Started last, so an earlier start-up failure ends the process before the metrics address is
  // served.
  if (metrics_) {
    auto server = MetricsServer::Start(settings_.MetricsAddr, *metrics_);
    if (!server.ok())
      log::Fatalf("Could not serve metrics: {}\n", server.status().message());
    server_ = std::move(*server);
  }
}

void App::Run() {
  log::Print("Bot started");
  systemd::NotifyReady();
  // Either returns only once a stop has begun.
  if (webhook_) {
    webhook_->Serve();
  } else {
    client_->Start();
  }
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate covers a Stop that finished before this wait began, as well as spurious wakeups.
  stopped_cv_.wait(lock, [&] { return stopped_; });
}

void App::Stop() {
  systemd::NotifyStopping();
  if (webhook_) {
    // The deliveries being served are answered; the rest are Telegram's to
    // deliver again, to another replica or after the restart.
    webhook_->Shutdown();
    // Logged before stopped_ is set: once Run sees the flag it may return, and RunBot then exits
    // at once, which could lose the line. The polling path below keeps the same order.
    log::Print("Bot stopped");
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    stopped_cv_.notify_all();
    return;
  }
  telegram::ShutdownOutcome outcome = client_->Shutdown(kStopGrace);
  // Neither unfinished handlers nor a failed confirmation holds up the stop; each is logged and
  // the stop completes.
  if (outcome.Unfinished > 0) {
    log::Printf("{} inline queries were still being handled after {} s",
                outcome.Unfinished, kStopGrace.count());
  }
  if (!outcome.Confirmed.ok()) {
    log::Printf("Could not confirm the last updates: {}",
                outcome.Confirmed.message());
  }
  log::Print("Bot stopped");
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  stopped_cv_.notify_all();
}

void App::Reload() { reloader_->Request(); }

void RunBot(const SearchBuilder& build_search) {
  // First, so that a signal during the start-up is handled too.
  static SignalWatcher* const signals = new SignalWatcher();
  // A static pointer that is never deleted, so no destructor runs while threads still use the App.
  // It also lets the captureless lambdas below reach it.
  static App* const app = new App(build_search);
  // The actions are set only once the App is fully built, since both dereference app.
  signals->SetActions(
      [] {
        app->Stop();
        // _Exit skips static destructors and atexit handlers, which could otherwise run under live
        // threads. The stop action and the end of RunBot may both get here; either way the status
        // is 0.
        std::_Exit(0);
      },
      [] { app->Reload(); });
  app->Run();
  std::_Exit(0);
}

}  // namespace quotebot
