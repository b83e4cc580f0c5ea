// The bot's metrics and health, for a monitoring system: counts of inline
// queries by outcome, answer errors by Telegram's error code, poll failures,
// search and handling latencies, the catalogue's size and its last load, and
// the process's memory, in Prometheus's text format at /metrics; /healthz
// answers 200 while polls succeed and 503 once they have failed for longer
// than the health setting allows.
//
// Nothing in any metric name, label or value comes from the token or from a
// query's text. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "bot/query_observer.h"
#include "engine/errors/result.h"
#include "telegram/observer.h"

namespace quotebot {

class BotMetrics final : public telegram::ClientObserver, public QueryObserver {
 public:
  explicit BotMetrics(std::chrono::seconds health_failure);
  ~BotMetrics() override;
  BotMetrics(const BotMetrics&) = delete;
  BotMetrics& operator=(const BotMetrics&) = delete;

  void PollSucceeded() override;
  void PollFailed() override;
  void QueryDropped() override;
  void AnswerFailed(int64_t code) override;

  void QueryReceived() override;
  void QueryRefused() override;
  void QuerySearched(std::chrono::nanoseconds took) override;
  void QueryFoundNothing() override;
  void QueryAnswered(std::chrono::nanoseconds took) override;

  // A start-up or reload of the catalogue ended after `took`; `quotes` is
  // the size of the catalogue served afterwards.
  void CatalogueLoaded(bool ok, size_t quotes, std::chrono::nanoseconds took);

  // False once polls have failed without a success for longer than the
  // health setting.
  bool Healthy() const;

  // Every metric in Prometheus's text exposition format.
  std::string Exposition();

 private:
  struct Families;
  std::unique_ptr<Families> f_;
  const std::chrono::seconds health_failure_;
  // steady_clock time of the first failed poll since the last success, in
  // nanoseconds since the clock's epoch; 0 while polls succeed.
  std::atomic<int64_t> failing_since_{0};
};

// The HTTP server of /metrics and /healthz (civetweb), on its own threads;
// every other path answers 404.
class MetricsServer {
 public:
  // Listens on `address` ("host:port"; an IPv6 host in brackets) at once;
  // fails with the server's reason. `metrics` must outlive the server.
  static trovix::errors::Result<std::unique_ptr<MetricsServer>> Start(
      const std::string& address, BotMetrics& metrics);
  ~MetricsServer();

 private:
  struct Impl;
  explicit MetricsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quotebot
