// The Telegram Bot API client: identifies the bot at creation, long-polls for
// updates, dispatches inline queries to one registered handler and sends the
// answers.
//
// How the parts meet:
//   poller thread --(update queue, capacity 100)--> dispatch loop (the thread
//   that calls Start) --(hand-off, waits while every worker is busy)-->
//   handler workers (a fixed pool) --(answers)--> one HTTP event loop thread,
//   which runs every request concurrently over kept-alive connections.
// Each stage waits for the next when that one is full, so under overload the
// memory stays bounded and Telegram keeps the updates not yet fetched. A
// query that waited longer than Telegram accepts answers for is dropped with
// a log line.
//
// Every request is a POST of a JSON body to base + "/bot" + token + "/" +
// method. Errors never contain the token: wherever a text names the request
// address, the token is replaced by kTokenMask.
//
// Thread-safe: AnswerInlineQuery and AnswerInlineQueryAsync may be called
// from any thread; HandleInlineQuery must be called before Start.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors/result.h"
#include "telegram/observer.h"
#include "telegram/types.h"
#include "telegram/webhook.h"
#include "telegram/wire.h"

namespace quotebot::telegram {

// Telegram's public Bot API server.
inline constexpr char kDefaultBaseURL[] = "https://api.telegram.org";

// Where the client writes its log lines: `message` is the text of one line;
// `where`, when not empty, names the function and the source line that
// reported it, as "ns::Class::Fn (telegram/client.cc:123)". Called from the
// client's threads, concurrently.
using LogSink =
    std::function<void(std::string_view message, std::string_view where)>;

struct Settings {
  std::string Token;
  // https:// for any host; plain http:// only for a loopback host. A trailing
  // "/" is ignored.
  std::string BaseURL = kDefaultBaseURL;
  // Long poller: getUpdates "timeout", and "limit" (0: not sent).
  std::chrono::seconds PollTimeout{10};
  int Limit = 0;
  std::vector<std::string> AllowedUpdates;  // empty: not sent
  size_t QueueCapacity = 100;
  // Handler workers; 0 picks one per hardware thread (at least 4).
  int HandlerThreads = 0;
  // Answers sent at once; a handler answering beyond it waits. Fewer when
  // the limit on open files (RLIMIT_NOFILE) would not leave a descriptor for
  // each.
  int MaxAnswersInFlight = 1024;
  // Deadline of one answerInlineQuery or getMe request.
  std::chrono::milliseconds RequestTimeout{10000};
  // getUpdates gets PollTimeout plus this margin.
  std::chrono::milliseconds PollMargin{5000};
  std::chrono::milliseconds ConnectTimeout{10000};
  // An inline query that waited longer than this before its handler could
  // run is dropped: Telegram would refuse the late answer.
  std::chrono::milliseconds MaxQueryAge{10000};
  // Told of polls, stale queries and failed answers; null: nobody. Not
  // owned; must outlive the client.
  ClientObserver* Observer = nullptr;
  // Receives the client's log lines; empty: they are dropped.
  LogSink Log;
};

// What a graceful shutdown came to.
struct ShutdownOutcome {
  // Updates taken from Telegram whose handling, or answers whose sending,
  // had not ended when the grace period ran out.
  int64_t Unfinished = 0;
  // The final getUpdates that confirms the last batch.
  trovix::errors::Status Confirmed;
};

// Sends answers to inline queries; the part of the client a handler needs.
class InlineAnswerer {
 public:
  virtual ~InlineAnswerer() = default;
  // Copies query.ID into the config and sends answerInlineQuery; `done` runs
  // once with the outcome, on a thread of the client. May wait while the
  // client has MaxAnswersInFlight answers outstanding.
  virtual void AnswerInlineQueryAsync(
      const InlineQuery& query, InlineConfig config,
      std::function<void(trovix::errors::Status)> done) = 0;
};

class Client final : public InlineAnswerer {
 public:
  using InlineHandler = std::function<void(const InlineQuery&)>;

  // Creates the client and calls getMe once; fails with getMe's error (or a
  // settings error, such as a plain http address to a remote host).
  static trovix::errors::Result<std::unique_ptr<Client>> New(Settings settings);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Stops and joins every thread; outstanding requests fail.
  // Requires: Start is not running (it has returned, or was never called).
  ~Client() override;

  // The bot's own user record, from getMe.
  const User& Self() const;

  // Registers the inline-query handler; a second call replaces the first.
  // Requires: Start has not been called yet.
  void HandleInlineQuery(InlineHandler handler);

  // Starts the poller and runs the dispatch loop on the calling thread until
  // Stop or Shutdown is called.
  void Start();

  // Ends Start; callable from any thread.
  void Stop();

  // Ends the service gracefully, from any thread other than Start's: takes
  // no more updates (a poll in progress is abandoned and what it brings is
  // left unconfirmed, so Telegram delivers it again), lets the updates
  // already taken be handled and their answers be sent for at most `grace`,
  // then confirms the last batch handed over with a getUpdates of timeout 0
  // (its deadline 2 s), so that nothing is delivered twice. Start returns
  // once the queued updates are dispatched and its handlers have ended.
  // Call once.
  ShutdownOutcome Shutdown(std::chrono::milliseconds grace);

  // setWebhook, waiting for the outcome: from then on Telegram posts updates
  // to the registration's address instead of handing them to getUpdates.
  trovix::errors::Status SetWebhook(const WebhookRegistration& registration);

  // answerInlineQuery, waiting for the outcome.
  trovix::errors::Status AnswerInlineQuery(const InlineQuery& query,
                                           InlineConfig config);

  void AnswerInlineQueryAsync(
      const InlineQuery& query, InlineConfig config,
      std::function<void(trovix::errors::Status)> done) override;

 private:
  struct State;
  explicit Client(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quotebot::telegram
