/*
 * Turns events reported by the Telegram client, the query handler and the catalogue loader into
 * Prometheus metrics and serves them over HTTP. Families owns the registry, and its other members
 * refer to metrics inside it. The poll methods also maintain failing_since_, from which Healthy
 * works out the state when asked. A request to the server reaches ServeMetrics or ServeHealth on a
 * civetweb thread, which calls back into the same BotMetrics that the event methods are updating.
 */
#include "bot/metrics.h"

#include <unistd.h>

#include <cstdio>
#include <string_view>

#include <civetweb.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "bot/http_reply.h"

namespace quotebot {
namespace {

using prometheus::Counter;
using prometheus::Gauge;
using prometheus::Histogram;

// Seconds, from a tenth of a millisecond (a search on a small catalogue) to
// ten seconds (past which Telegram refuses answers).
const Histogram::BucketBoundaries& LatencyBuckets() {
  // Each number is the inclusive upper bound of a bucket and they must stay in ascending order: a
  // search of 0.03 s falls into the 0.05 bucket. Prometheus adds a last bucket without a bound,
  // which takes anything above 10.
  static const Histogram::BucketBoundaries buckets = {
      0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
      0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};
  return buckets;
}

// Prometheus durations are in seconds, so 2,500,000 ns becomes 0.0025.
double Seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

// The steady clock is not moved by changes to the system time, so a difference of two readings is
// a true duration.
int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Resident set size from /proc/self/statm (second field, in pages); 0 when
// it cannot be read.
double ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  // The total size is read only to get to the second field. With 4096-byte pages, "5000 1200"
  // gives 1200 * 4096 = 4915200 bytes.
  unsigned long size = 0, resident = 0;
  int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return n == 2 ? static_cast<double>(resident) *
                      static_cast<double>(sysconf(_SC_PAGESIZE))
                : 0;
}

// The registry owns the family it returns, so the reference is valid for as long as the registry
// is.
prometheus::Family<Counter>& CounterFamily(prometheus::Registry& r,
                                           const std::string& name,
                                           const std::string& help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(r);
}

prometheus::Family<Gauge>& GaugeFamily(prometheus::Registry& r,
                                       const std::string& name,
                                       const std::string& help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(r);
}

}  // namespace

// The registry has to stay the first member: members are initialized in the order declared, and
// each one below registers itself there and keeps a reference into it.
struct BotMetrics::Families {
  prometheus::Registry registry;
  Counter& received =
      CounterFamily(registry, "quotebot_inline_queries_received_total",
                    "Inline queries taken by the handler.")
          .Add({});
  Counter& answered =
      CounterFamily(registry, "quotebot_inline_queries_answered_total",
                    "Inline queries whose answer Telegram accepted.")
          .Add({});
  Counter& not_found =
      CounterFamily(registry, "quotebot_inline_queries_not_found_total",
                    "Inline queries for which the search found nothing.")
          .Add({});
  Counter& stale =
      CounterFamily(registry, "quotebot_inline_queries_stale_total",
                    "Inline queries dropped because they waited too long.")
          .Add({});
  Counter& refused =
      CounterFamily(
          registry, "quotebot_inline_queries_refused_total",
          "Inline queries refused for a text over the searched length.")
          .Add({});
  // Kept as a family, not as one counter, because the label value is known only when an answer
  // fails.
  prometheus::Family<Counter>& answer_errors =
      CounterFamily(registry, "quotebot_answer_errors_total",
                    "Failed answers by Telegram's error code (\"transport\": "
                    "no error reply).");
  Counter& poll_failures =
      CounterFamily(registry, "quotebot_poll_failures_total",
                    "Failed getUpdates polls.")
          .Add({});
  Histogram& search = prometheus::BuildHistogram()
                          .Name("quotebot_search_duration_seconds")
                          .Help("Time one search of the catalogue took.")
                          .Register(registry)
                          .Add({}, LatencyBuckets());
  Histogram& handling =
      prometheus::BuildHistogram()
          .Name("quotebot_handling_duration_seconds")
          .Help("Time from receiving an inline query to its accepted answer.")
          .Register(registry)
          .Add({}, LatencyBuckets());
  Gauge& quotes = GaugeFamily(registry, "quotebot_catalogue_quotes",
                              "Quotes in the catalogue served.")
                      .Add({});
  Gauge& load_seconds =
      GaugeFamily(registry, "quotebot_catalogue_load_duration_seconds",
                  "Duration of the last start-up or reload of the catalogue.")
          .Add({});
  Gauge& load_success =
      GaugeFamily(registry, "quotebot_catalogue_load_success",
                  "1 if the last start-up or reload succeeded, else 0.")
          .Add({});
  // Holds one counter per outcome, created when CatalogueLoaded first reports that outcome.
  prometheus::Family<Counter>& loads =
      CounterFamily(registry, "quotebot_catalogue_loads_total",
                    "Start-ups and reloads of the catalogue by outcome.");
  Gauge& healthy =
      GaugeFamily(registry, "quotebot_healthy",
                  "1 while polls succeed, 0 after they failed for too long.")
          .Add({});
  Gauge& resident = GaugeFamily(registry, "process_resident_memory_bytes",
                                "Resident memory size in bytes.")
                        .Add({});
};

BotMetrics::BotMetrics(std::chrono::seconds health_failure)
    : f_(std::make_unique<Families>()), health_failure_(health_failure) {}

BotMetrics::~BotMetrics() = default;

// Zero ends the run of failures, so the next failed poll starts a new one with its own time.
void BotMetrics::PollSucceeded() { failing_since_.store(0); }

void BotMetrics::PollFailed() {
  f_->poll_failures.Increment();
  int64_t none = 0;
  // Stores the time only if no run of failures is open. Failures at 100 s, 130 s and 160 s leave
  // 100 s in place, so Healthy measures from the first. The strong form matters because the weak
  // one may fail without cause and lose that first time.
  failing_since_.compare_exchange_strong(none, SteadyNanos());
}

void BotMetrics::QueryDropped() { f_->stale.Increment(); }

void BotMetrics::AnswerFailed(int64_t code) {
  // Add returns the existing counter when the labels are already known, so repeated errors add up:
  // code 403 counts under "403", while 0 or a negative code counts under "transport".
  f_->answer_errors
      .Add({{"code", code > 0 ? std::to_string(code) : "transport"}})
      .Increment();
}

void BotMetrics::QueryReceived() { f_->received.Increment(); }
void BotMetrics::QueryRefused() { f_->refused.Increment(); }
void BotMetrics::QuerySearched(std::chrono::nanoseconds took) {
  f_->search.Observe(Seconds(took));
}
void BotMetrics::QueryFoundNothing() { f_->not_found.Increment(); }

void BotMetrics::QueryAnswered(std::chrono::nanoseconds took) {
  f_->answered.Increment();
  f_->handling.Observe(Seconds(took));
}

// After a failed load `quotes` is still the size being served, so that gauge does not drop.
// load_success shows just the latest outcome, whereas loads keeps a running total for both.
void BotMetrics::CatalogueLoaded(bool ok, size_t quotes,
                                 std::chrono::nanoseconds took) {
  f_->quotes.Set(static_cast<double>(quotes));
  f_->load_seconds.Set(Seconds(took));
  f_->load_success.Set(ok ? 1 : 0);
  f_->loads.Add({{"outcome", ok ? "success" : "failure"}}).Increment();
}

bool BotMetrics::Healthy() const {
  // Read once, so that the test for zero and the subtraction use the same value even if a poll
  // ends in between.
  int64_t since = failing_since_.load();
  if (since == 0) return true;
  // The limit itself still counts as healthy: with 60 s allowed, the result turns false just after
  // 60 s. It does so by the passing of time alone, with no further poll needed.
  return SteadyNanos() - since <=
         std::chrono::duration_cast<std::chrono::nanoseconds>(health_failure_)
             .count();
}

std::string BotMetrics::Exposition() {
  // No event sets these two gauges, so they are computed here, before Collect, to be current in
  // this very text.
  f_->healthy.Set(Healthy() ? 1 : 0);
  f_->resident.Set(ResidentBytes());
  return prometheus::TextSerializer().Serialize(f_->registry.Collect());
}

namespace {

void SendText(mg_connection* conn, int status, std::string_view content_type,
              std::string_view body) {
  SendHttpReply(conn, status, content_type, body);
}

// Request handlers: civetweb passes the BotMetrics as the callback data. A
// non-zero return tells it the request was answered.
int ServeMetrics(mg_connection* conn, void* data) {
  std::string body = static_cast<BotMetrics*>(data)->Exposition();
  SendText(conn, 200, "text/plain; version=0.0.4; charset=utf-8", body);
  return 200;
}

int ServeHealth(mg_connection* conn, void* data) {
  if (static_cast<BotMetrics*>(data)->Healthy()) {
    SendText(conn, 200, "text/plain; charset=utf-8", "ok\n");
    return 200;
  }
  SendText(conn, 503, "text/plain; charset=utf-8",
           "polls to Telegram are failing\n");
  return 503;
}

// civetweb's own messages would go to standard error without the log's
// prefix. Those of the thread starting the server say why it could not
// listen ("cannot bind to 127.0.0.1:9464: 98 (Address already in use)"),
// which mg_start2's error text does not: the first one is kept.
thread_local std::string start_message;

int KeepLogMessage(const mg_connection*, const char* message) {
  // Only the first message is kept, and being thread_local it belongs to the thread that logged
  // it: what the server's own threads log never shows up in Start's error. The non-zero return
  // tells civetweb that the message is handled, so it does not write it itself.
  if (start_message.empty() && message != nullptr) start_message = message;
  return 1;
}

}  // namespace

// Keeps civetweb's types out of the header.
struct MetricsServer::Impl {
  mg_context* context = nullptr;
};

trovix::errors::Result<std::unique_ptr<MetricsServer>> MetricsServer::Start(
    const std::string& address, BotMetrics& metrics) {
  // Two threads: scrapes and health checks are rare and quick.
  const char* options[] = {
      "listening_ports",    address.c_str(), "num_threads", "2",
      "request_timeout_ms", "10000",         nullptr};
  mg_callbacks callbacks{};
  callbacks.log_message = KeepLogMessage;
  auto impl = std::make_unique<Impl>();
  // An earlier Start on this thread may have left its message, which KeepLogMessage would then
  // keep in place of the new one.
  start_message.clear();
  std::string text;
  impl->context = StartHttpServer(options, callbacks, nullptr, &text);
  if (impl->context == nullptr) {
    // Takes the most telling reason available: the logged message, then the error text of the
    // start, then fixed words so that the reason is never blank.
    std::string why = !start_message.empty() ? start_message
                      : !text.empty()        ? text
                                             : "cannot start the server";
    return trovix::errors::New("listen on " + address + ": " + why);
  }
  // The "$" anchors the pattern at the end of the path, so "/metrics/x" is not served. The last
  // argument comes back to the handler as its `data`.
  mg_set_request_handler(impl->context, "/metrics$", ServeMetrics, &metrics);
  mg_set_request_handler(impl->context, "/healthz$", ServeHealth, &metrics);
  // The constructor is private, which std::make_unique could not call.
  return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(impl)));
}

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

// Start creates the object only once it has a context, so there is always a server to stop.
// mg_stop waits for the server's threads, so no handler uses the metrics after this returns.
MetricsServer::~MetricsServer() { mg_stop(impl_->context); }

}  // namespace quotebot
