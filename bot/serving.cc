/*
 * Keeps answering queries from one search while a reload prepares the next. Queries enter through
 * Forwarder, which takes a shared pointer to the current search under the lock and runs it
 * unlocked. CatalogueReloader waits on its own thread for a request, reads and indexes the file,
 * and calls Replace only when all of that succeeded, so a failed reload leaves the old search in
 * place.
 */
#include "bot/serving.h"

#include <malloc.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "bot/catalogue.h"
#include "bot/logger.h"
#include "bot/metrics.h"
#include "bot/systemd.h"

namespace quotebot {

using trovix::errors::Result;

ServingSearch::ServingSearch(QuoteSearch first, size_t quotes)
    : current_(std::make_shared<const QuoteSearch>(std::move(first))),
      quotes_(quotes) {}

QuoteSearch ServingSearch::Forwarder() {
  // The function holds a plain `this`, so the ServingSearch must outlive it. The local pointer
  // keeps the search alive for the whole call even if Replace swaps it meanwhile.
  return [this](std::string_view query) {
    std::shared_ptr<const QuoteSearch> search = Current();
    return (*search)(query);
  };
}

void ServingSearch::Replace(QuoteSearch next, size_t quotes) {
  auto fresh = std::make_shared<const QuoteSearch>(std::move(next));
  std::shared_ptr<const QuoteSearch> old;
  {
    // Search and count change under one lock, so Quotes never reports a size that belongs to
    // another search.
    std::lock_guard<std::mutex> lock(mu_);
    old = std::exchange(current_, std::move(fresh));
    quotes_ = quotes;
  }
  // `old` goes here, outside the lock, unless a query still holds it.
}

size_t ServingSearch::Quotes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return quotes_;
}

std::shared_ptr<const QuoteSearch> ServingSearch::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_;
}

namespace {

// A file renamed into place shows up as another inode, one rewritten in place as another size or
// modification time.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

Result<std::vector<Quote>> ReadCatalogueStable(const std::string& path) {
  auto failed = [](std::string_view prefix, const trovix::errors::Status& st) {
    return trovix::errors::New(fmt::format("{}{}", prefix, st.message()));
  };
  struct stat before {};
  bool known = ::stat(path.c_str(), &before) == 0;
  auto file = CatalogueFile::Open(path);
  if (!file.ok()) return failed("Could not open quote file: ", file.status());
  auto bytes = (*file)->ReadAll();
  if (!bytes.ok()) return failed("Could not read quote file: ", bytes.status());
  struct stat after {};
  // A failed stat on either side counts as a change, since nothing then shows that the file stayed
  // the same.
  if (!known || ::stat(path.c_str(), &after) != 0 || !SameFile(before, after) ||
      (S_ISREG(after.st_mode) && !(*file)->Holds(*bytes))) {
    return trovix::errors::New(fmt::format(
        "Could not read quote file: {} changed while it was read", path));
  }
  auto quotes = DecodeCatalogue(*bytes);
  if (!quotes.ok())
    return failed("Could not Unmarshal  quote file: ", quotes.status());
  return quotes;
}

// Run may start before this constructor returns, so the members it uses have to be initialized
// before thread_.
CatalogueReloader::CatalogueReloader(std::string path, SearchBuilder build,
                                     int max_results, ServingSearch& serving,
                                     BotMetrics* metrics)
    : path_(std::move(path)),
      build_(std::move(build)),
      max_results_(max_results),
      serving_(&serving),
      metrics_(metrics),
      thread_([this] { Run(); }) {}

CatalogueReloader::~CatalogueReloader() {
  {
    // Setting the flag under the lock keeps Run from missing it between its check and its sleep.
    // The join then waits for a reload in progress to finish.
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    wake_.notify_one();
  }
  thread_.join();
}

void CatalogueReloader::Request() {
  std::lock_guard<std::mutex> lock(mu_);
  // A flag, not a count: three requests during one reload cause a single further reload.
  requested_ = true;
  wake_.notify_one();
}

void CatalogueReloader::Run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [&] { return requested_ || closing_; });
      // Closing wins over a request still waiting.
      if (closing_) return;
      // Cleared before the reload, so that a request arriving during it, perhaps for a newer file,
      // is not lost.
      requested_ = false;
    }
    ReloadOnce();
  }
}

void CatalogueReloader::ReloadOnce() {
  systemd::NotifyReloading();
  const auto started = std::chrono::steady_clock::now();
  trovix::errors::Status failure;
  size_t count = 0;
  {
    auto quotes = ReadCatalogueStable(path_);
    if (quotes.ok()) {
      // Taken before the quotes are moved into the builder.
      count = quotes->size();
      auto search = build_(std::move(*quotes), max_results_);
      if (search.ok()) {
        serving_->Replace(std::move(*search), count);
        // The old index is freed by now, unless a query still holds it: give
        // its memory back to the system rather than keep it for the next
        // reload, so the resident size comes back down to one index.
        malloc_trim(0);
      } else {
        failure = trovix::errors::New("Could not index quotes: " +
                                      search.status().message());
      }
    } else {
      failure = quotes.status();
    }
  }
  const auto took = std::chrono::steady_clock::now() - started;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  if (failure.ok()) {
    log::Printf("Catalogue reloaded: {} quotes in {} ms", count, ms);
  } else {
    // If indexing failed, count holds the size of the rejected catalogue; the log and the metric
    // need the one still served.
    count = serving_->Quotes();
    log::Printf(
        "Catalogue reload failed after {} ms, still serving {} quotes: {}", ms,
        count, failure.message());
  }
  if (metrics_ != nullptr) metrics_->CatalogueLoaded(failure.ok(), count, took);
  // Reached on success and failure alike, to close the reloading state announced at the start.
  systemd::NotifyReady();
}

}  // namespace quotebot
