// The search being served and its replacement by a catalogue reload.
//
// A reload reads the catalogue again and builds a new search beside the one
// being served, which keeps answering meanwhile; only a complete new search
// takes its place, in one step. A query already being searched finishes on
// the search it started with, and the old search is freed when the last such
// query ends: memory during a reload is at most the old search plus the new.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bot/inline_handler.h"
#include "bot/quote.h"
#include "engine/errors/result.h"

namespace quotebot {

class BotMetrics;

// Builds the search over the whole catalogue, taking it over, for answers of
// up to `max_results` quotes; its error text becomes the "Could not index
// quotes: " message.
using SearchBuilder = std::function<trovix::errors::Result<QuoteSearch>(
    std::vector<Quote>&& quotes, int max_results)>;

// Thread-safe.
class ServingSearch {
 public:
  ServingSearch(QuoteSearch first, size_t quotes);

  // A search that runs whichever search is current when it is called.
  // Requires: this object outlives it.
  QuoteSearch Forwarder();

  // Makes `next`, built over `quotes` quotes, the current search.
  void Replace(QuoteSearch next, size_t quotes);

  size_t Quotes() const;

 private:
  std::shared_ptr<const QuoteSearch> Current() const;

  mutable std::mutex mu_;
  std::shared_ptr<const QuoteSearch> current_;  // guarded by mu_
  size_t quotes_;                               // guarded by mu_
};

// Reads `path` as the start-up does, with the same checks and messages,
// and fails with "Could not read quote file: <path> changed while it was
// read" when the file was replaced or written to meanwhile.
trovix::errors::Result<std::vector<Quote>> ReadCatalogueStable(
    const std::string& path);

// Runs reloads one at a time on a thread of its own. Each logs one line:
// "Catalogue reloaded: <n> quotes in <ms> ms", or "Catalogue reload failed
// after <ms> ms, still serving <n> quotes: <reason>", and tells the service
// manager (RELOADING=1, then READY=1) and the metrics (when given).
class CatalogueReloader {
 public:
  // Starts the reloading thread. `serving` and `metrics` (may be null) are
  // borrowed and must outlive the reloader.
  CatalogueReloader(std::string path, SearchBuilder build, int max_results,
                    ServingSearch& serving, BotMetrics* metrics);
  CatalogueReloader(const CatalogueReloader&) = delete;
  CatalogueReloader& operator=(const CatalogueReloader&) = delete;
  // Waits for a reload in progress, drops one only asked for, and joins.
  ~CatalogueReloader();

  // Asks for a reload and returns at once. A request made while a reload
  // runs starts one more after it (requests made meanwhile count as one).
  void Request();

 private:
  void Run();
  void ReloadOnce();

  const std::string path_;
  const SearchBuilder build_;
  const int max_results_;
  ServingSearch* serving_;
  BotMetrics* metrics_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool requested_ = false;  // guarded by mu_
  bool closing_ = false;    // guarded by mu_
  std::thread thread_;
};

}  // namespace quotebot
