// The bot's start-up sequence and service loop, shared by the quotebot
// program and the test build that swaps in a stand-in search.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "bot/serving.h"
#include "bot/settings.h"
#include "bot/webhook/settings.h"

namespace quotebot {

namespace telegram {
class Client;
}
class BotMetrics;
class CatalogueFile;
class MetricsServer;
namespace webhook {
class Service;
}

// Environment variable with the Bot API base address (default: Telegram's).
inline constexpr char kApiURLVariable[] = "TELEGRAM_API_URL";
inline constexpr char kTokenVariable[] = "TELEGRAM_TOKEN";

// How long a stop waits for the answers in flight.
inline constexpr std::chrono::seconds kStopGrace{5};

// The running bot. Thread-safe: Stop and Reload may be called from any
// thread while Run serves. Lives as long as the process: its threads are
// never joined, and the process ends after a stop without destroying it.
class App {
 public:
  // The start-up: reads the settings and the catalogue (quotes.json in the
  // working directory, or QUOTEBOT_CATALOGUE), builds the search, reads the
  // token, connects to Telegram and, when asked for, starts the metrics
  // server. Every failure is one fatal log line and exit status 1.
  explicit App(SearchBuilder build_search);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Logs "Bot started", tells the service manager it is ready and serves
  // inline queries until Stop. Returns once Stop has logged "Bot stopped"
  // and every handler has ended; the caller then ends the process.
  void Run();

  // The graceful stop: tells the service manager, takes no more updates,
  // lets the answers in flight finish for at most kStopGrace, confirms the
  // last batch to Telegram so that nothing is delivered twice, and logs
  // "Bot stopped". Returns when that is done (Run may still wait for a
  // handler that outlived the grace); the caller then ends the process with
  // status 0. Requires: not on Run's thread; called once.
  void Stop();

  // Asks for a reload of the catalogue (serving.h) and returns at once.
  void Reload();

 private:
  const BotSettings settings_;
  // Set in webhook mode: Telegram posts the updates to webhook_ instead of
  // the client polling for them.
  const std::optional<webhook::Settings> webhook_settings_;
  std::unique_ptr<webhook::Service> webhook_;
  // Open for the life of the process; nothing reads it after the start-up.
  std::unique_ptr<CatalogueFile> catalogue_file_;
  // Null unless QUOTEBOT_METRICS_ADDR is set.
  std::unique_ptr<BotMetrics> metrics_;
  std::unique_ptr<telegram::Client> client_;
  std::unique_ptr<ServingSearch> serving_;
  std::unique_ptr<CatalogueReloader> reloader_;
  std::unique_ptr<MetricsServer> server_;

  std::mutex mu_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;  // guarded by mu_: "Bot stopped" was logged
};

// Installs the signal handling (signals.h), runs the App and ends the
// process: SIGTERM and SIGINT stop it gracefully (exit status 0), SIGHUP
// reloads the catalogue.
[[noreturn]] void RunBot(const SearchBuilder& build_search);

}  // namespace quotebot
