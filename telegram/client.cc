#include "telegram/client.h"

#include <sys/resource.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "telegram/backoff.h"
#include "telegram/http.h"

namespace quotebot::telegram {
namespace {

using Clock = std::chrono::steady_clock;
using trovix::errors::Result;
using trovix::errors::Status;

// How long a shutdown's confirming getUpdates may take: it asks for nothing
// new (timeout 0), so Telegram answers at once when reachable.
constexpr std::chrono::milliseconds kConfirmTimeout{2000};

// Writes `message` followed by where it was reported: `function` is the
// compiler's pretty name ("void ns::Class::Fn(args)"), shown as
// "ns::Class::Fn".
void LogWithTrace(const LogSink& sink, std::string_view message,
                  std::string_view file, int line, std::string_view function) {
  // Keep the path from the module's folder on.
  if (auto cut = file.rfind("/telegram/"); cut != file.npos)
    file.remove_prefix(cut + 1);
  function = function.substr(0, function.find('('));
  if (auto space = function.rfind(' '); space != function.npos)
    function.remove_prefix(space + 1);
  if (sink) sink(message, fmt::format("{} ({}:{})", function, file, line));
}

#define TRACE_LOG(message) \
  LogWithTrace(settings.Log, (message), __FILE__, __LINE__, __PRETTY_FUNCTION__)

// A FIFO of fixed capacity between two threads: Push waits while it is full,
// Pop while it is empty. Close wakes both; afterwards Push refuses and Pop
// drains nothing more. Finish refuses further Pushes too, but Pop still hands
// out what is queued before it reports the end.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity)
      : capacity_(std::max<size_t>(capacity, 1)) {}

  bool Push(T item) {
    std::unique_lock<std::mutex> lock(mu_);
    not_full_.wait(lock, [&] {
      return closed_ || finished_ || items_.size() < capacity_;
    });
    if (closed_ || finished_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  std::optional<T> Pop() {
    std::unique_lock<std::mutex> lock(mu_);
    not_empty_.wait(lock,
                    [&] { return closed_ || finished_ || !items_.empty(); });
    if (closed_ || items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  void Finish() {
    std::lock_guard<std::mutex> lock(mu_);
    finished_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> items_;    // guarded by mu_
  bool closed_ = false;    // guarded by mu_
  bool finished_ = false;  // guarded by mu_
};

// A fixed set of worker threads. Submit hands a task to an idle worker and
// waits while none is idle, so at most `size` tasks exist at any moment. The
// destructor runs every task already handed off, then joins.
class WorkerPool {
 public:
  explicit WorkerPool(int size) : slots_(static_cast<size_t>(size)) {
    for (int i = 0; i < size; ++i) threads_.emplace_back([this] { Work(); });
  }

  ~WorkerPool() {
    slots_.Finish();
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
      idle_.notify_all();
    }
    for (auto& t : threads_) t.join();
  }

  // Returns false once the pool is closing.
  bool Submit(std::function<void()> task) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      idle_.wait(lock, [&] { return closing_ || busy_ < threads_.size(); });
      if (closing_) return false;
      ++busy_;
    }
    return slots_.Push(std::move(task));
  }

 private:
  void Work() {
    while (auto task = slots_.Pop()) {
      (*task)();
      std::lock_guard<std::mutex> lock(mu_);
      --busy_;
      idle_.notify_one();
    }
  }

  BoundedQueue<std::function<void()>> slots_;
  std::mutex mu_;
  std::condition_variable idle_;
  size_t busy_ = 0;       // guarded by mu_
  bool closing_ = false;  // guarded by mu_
  std::vector<std::thread> threads_;
};

// How many answers may be outstanding at once: `wanted`, or fewer when the
// process may not open enough files for them, since a request that finds no
// descriptor fails where one that waits for a free slot is sent a moment
// later. Each answer holds a connection and, while a new connection's host
// name resolves, two more descriptors; kReservedDescriptors stay for
// everything else (standard streams, the catalogue, the poll, the
// transport's own).
int AnswerSlots(int wanted) {
  constexpr rlim_t kReservedDescriptors = 32;
  constexpr rlim_t kDescriptorsPerAnswer = 3;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY)
    return wanted;
  rlim_t slots =
      limit.rlim_cur > kReservedDescriptors
          ? (limit.rlim_cur - kReservedDescriptors) / kDescriptorsPerAnswer
          : 0;
  return static_cast<int>(
      std::clamp<rlim_t>(slots, 1, static_cast<rlim_t>(std::max(wanted, 1))));
}

// Counts outstanding answers; Acquire waits while `limit` are outstanding.
class InFlightLimit {
 public:
  explicit InFlightLimit(int limit) : limit_(std::max(limit, 1)) {}
  void Acquire() {
    std::unique_lock<std::mutex> lock(mu_);
    free_.wait(lock, [&] { return count_ < limit_; });
    ++count_;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    --count_;
    free_.notify_all();
  }
  // Waits until nothing is outstanding or `deadline`; returns what still is.
  int WaitIdle(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    free_.wait_until(lock, deadline, [&] { return count_ == 0; });
    return count_;
  }

 private:
  const int limit_;
  std::mutex mu_;
  std::condition_variable free_;
  int count_ = 0;  // guarded by mu_
};

// Counts the updates handed to the dispatch loop and not yet handled, so
// that a shutdown can wait for them.
class PendingWork {
 public:
  void Add(int64_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    count_ += n;
  }
  void Done() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--count_ == 0) idle_.notify_all();
  }
  // Waits until nothing is pending or `deadline`; returns what still is.
  int64_t WaitIdle(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait_until(lock, deadline, [&] { return count_ == 0; });
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int64_t count_ = 0;  // guarded by mu_
};

}  // namespace

struct Client::State {
  explicit State(Settings s)
      : settings(std::move(s)),
        http(settings.ConnectTimeout),
        updates(settings.QueueCapacity),
        answers(AnswerSlots(settings.MaxAnswersInFlight)) {}

  // Sends one request; `done` gets the "result" member's JSON text, or the
  // failure, with the token masked. `api_error` (may be null) receives
  // Telegram's error form when the reply held it.
  void CallAsync(
      std::string_view method, std::string body,
      std::chrono::milliseconds timeout,
      std::function<void(Result<std::string>, std::optional<ApiError>)> done) {
    std::string url = MethodURL(base_url, settings.Token, method);
    std::string shown = MethodURL(shown_base_url, kTokenMask, method);
    std::string token = settings.Token;
    std::string name(method);
    http.Post(
        std::move(url), std::move(shown), std::move(body), timeout,
        [token, name, done = std::move(done)](Status transport,
                                              std::string reply) {
          if (!transport.ok()) {
            done(trovix::errors::New(MaskToken(transport.message(), token)),
                 std::nullopt);
            return;
          }
          CallOutcome outcome = DecodeCallReply(name, reply, token);
          done(std::move(outcome.Result), std::move(outcome.Error));
        });
  }

  Result<std::string> Call(std::string_view method, std::string body,
                           std::chrono::milliseconds timeout,
                           std::optional<ApiError>* api_error) {
    std::promise<std::pair<Result<std::string>, std::optional<ApiError>>>
        promise;
    auto future = promise.get_future();
    CallAsync(method, std::move(body), timeout,
              [&promise](Result<std::string> r, std::optional<ApiError> e) {
                promise.set_value({std::move(r), std::move(e)});
              });
    auto [result, err] = future.get();
    if (api_error != nullptr) *api_error = std::move(err);
    return std::move(result);
  }

  // Waits `d` or until Stop; returns false when stopped.
  bool SleepFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(stop_mu);
    return !stop_cv.wait_for(lock, d, [&] { return stopped.load(); });
  }

  void PollLoop() {
    Backoff backoff;
    const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
                              settings.PollTimeout) +
                          settings.PollMargin;
    while (!stopped.load()) {
      std::string body = GetUpdatesBody(
          NextOffset(last_update_id), settings.PollTimeout.count(),
          settings.Limit, settings.AllowedUpdates);
      std::optional<ApiError> api_error;
      auto result = Call("getUpdates", std::move(body), deadline, &api_error);
      // A shutdown that began during the poll abandons what it brought:
      // unconfirmed, Telegram delivers it again to the next start.
      std::unique_lock<std::mutex> handing(batch_mu);
      if (stopped.load()) return;
      std::vector<std::string> skipped;
      Result<std::vector<Update>> batch =
          result.ok() ? DecodeUpdates(*result, &skipped)
                      : Result<std::vector<Update>>(result.status());
      for (const std::string& why : skipped)
        TRACE_LOG(MaskToken(why, settings.Token));
      // A batch of nothing but updates without an id cannot be confirmed and
      // would come back at once: wait as after a failed poll rather than spin.
      if (batch.ok() && batch->empty() && !skipped.empty()) {
        batch = trovix::errors::New(
            "no update of the batch has an integer update_id");
      }
      if (!batch.ok()) {
        handing.unlock();
        if (settings.Observer != nullptr) settings.Observer->PollFailed();
        auto delay = backoff.NextDelay();
        if (api_error && api_error->RetryAfter) {
          delay = std::max<std::chrono::milliseconds>(
              delay, std::chrono::seconds(
                         std::clamp<int64_t>(*api_error->RetryAfter, 0, 3600)));
        }
        TRACE_LOG(batch.status().message());
        TRACE_LOG(fmt::format("Failed to get updates, retrying in {} ms",
                              delay.count()));
        if (!SleepFor(delay)) return;
        continue;
      }
      if (settings.Observer != nullptr) settings.Observer->PollSucceeded();
      // The next offset confirms the whole batch: one past its highest id,
      // not past its last one, so that ids out of order within a batch do not
      // make Telegram deliver the same updates again. Across batches the
      // latest batch decides, so that a sequence Telegram restarted lower is
      // followed rather than skipped.
      const int64_t highest = LastUpdateID(*batch, last_update_id);
      // No offset lies past the largest id, so an update with it comes back
      // at every poll: it is served once, and the polls that bring it back
      // alone wait as after a failure rather than spin.
      constexpr int64_t kLargestID = std::numeric_limits<int64_t>::max();
      if (last_update_id == kLargestID) {
        const bool only_it_again =
            std::erase_if(
                *batch,
                [](const Update& u) { return u.UpdateID == kLargestID; }) > 0 &&
            batch->empty();
        if (only_it_again) {
          handing.unlock();
          if (!SleepFor(backoff.NextDelay())) return;
          continue;
        }
      } else if (highest == kLargestID) {
        TRACE_LOG(
            fmt::format("update {} cannot be confirmed, no offset lies past "
                        "it: it is served "
                        "once and polls back off while it is sent again",
                        kLargestID));
      }
      backoff.Reset();
      auto now = Clock::now();
      const int64_t confirms = highest;
      pending.Add(static_cast<int64_t>(batch->size()));
      for (size_t i = 0; i < batch->size(); ++i) {
        Update& u = (*batch)[i];
        u.Received = now;
        if (!updates.Push(std::move(u))) {
          // A shutdown refused the rest of the batch: confirm only what lies
          // below all of it, so that Telegram keeps the rest for next time.
          int64_t lowest = std::numeric_limits<int64_t>::max();
          for (size_t j = i; j < batch->size(); ++j) {
            lowest = std::min(lowest, (*batch)[j].UpdateID);
            pending.Done();
          }
          last_update_id = std::min(confirms, lowest - 1);
          return;
        }
      }
      last_update_id = confirms;
    }
  }

  void RunHandler(const InlineQuery& query, Clock::time_point received) {
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        Clock::now() - received);
    if (waited > settings.MaxQueryAge) {
      if (settings.Log) {
        settings.Log(fmt::format("Inline query {} dropped: it waited {} ms, "
                                 "too late for Telegram "
                                 "to accept an answer",
                                 query.ID, waited.count()),
                     "");
      }
      if (settings.Observer != nullptr) settings.Observer->QueryDropped();
      return;
    }
    try {
      handler(query);
    } catch (const std::exception& e) {
      TRACE_LOG(fmt::format("inline query handler failed: {}", e.what()));
    } catch (...) {
      TRACE_LOG(
          "inline query handler failed with a fault that carries no text");
    }
  }

  // Set at construction.
  const Settings settings;
  std::string base_url;
  std::string shown_base_url;  // base_url with its password masked
  User self;
  InlineHandler handler;  // set before Start, read-only afterwards

  HttpLoop http;
  BoundedQueue<Update> updates;
  InFlightLimit answers;
  PendingWork pending;

  std::thread poller;  // set under stop_mu
  // Held by the poller from a poll's reply until its batch is handed over,
  // so that a shutdown reads the offset of what was handed over.
  std::mutex batch_mu;
  // Written under batch_mu by the poller, which alone reads it without.
  int64_t last_update_id = 0;

  std::atomic<bool> stopped{false};
  std::mutex stop_mu;
  std::condition_variable stop_cv;
};

Result<std::unique_ptr<Client>> Client::New(Settings settings) {
  auto base = CheckBaseURL(settings.BaseURL);
  if (!base.ok()) return base.status();
  auto state = std::make_unique<State>(std::move(settings));
  state->base_url = *base;
  state->shown_base_url = MaskPassword(*base, *base);
  auto me = state->Call("getMe", GetMeBody(), state->settings.RequestTimeout,
                        nullptr);
  if (!me.ok()) return me.status();
  auto user = DecodeUser(*me);
  if (!user.ok()) return user.status();
  state->self = std::move(*user);
  return std::unique_ptr<Client>(new Client(std::move(state)));
}

Client::Client(std::unique_ptr<State> state) : state_(std::move(state)) {}

Client::~Client() {
  Stop();
  state_->http.Shutdown();  // fails a getUpdates in progress
  if (state_->poller.joinable()) state_->poller.join();
}

const User& Client::Self() const { return state_->self; }

void Client::HandleInlineQuery(InlineHandler handler) {
  state_->handler = std::move(handler);
}

void Client::Start() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.stop_mu);
    if (!s.stopped.load()) s.poller = std::thread([&s] { s.PollLoop(); });
  }
  int workers = s.settings.HandlerThreads;
  if (workers <= 0)
    workers =
        std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
  WorkerPool pool(workers);
  while (auto update = s.updates.Pop()) {
    if (!update->Inline || !s.handler) {
      s.pending.Done();
      continue;
    }
    InlineQuery query = std::move(*update->Inline);
    auto received = update->Received;
    query.Received = received;
    if (!pool.Submit([&s, query = std::move(query), received] {
          s.RunHandler(query, received);
          s.pending.Done();
        })) {
      s.pending.Done();
      break;
    }
  }
}

void Client::Stop() {
  {
    std::lock_guard<std::mutex> lock(state_->stop_mu);
    state_->stopped.store(true);
    state_->stop_cv.notify_all();
  }
  state_->updates.Close();
}

Status Client::SetWebhook(const WebhookRegistration& registration) {
  auto r = state_->Call("setWebhook", SetWebhookBody(registration),
                        state_->settings.RequestTimeout, nullptr);
  return r.ok() ? Status() : r.status();
}

ShutdownOutcome Client::Shutdown(std::chrono::milliseconds grace) {
  State& s = *state_;
  const auto deadline = Clock::now() + grace;
  {
    std::lock_guard<std::mutex> lock(s.stop_mu);
    s.stopped.store(true);
    s.stop_cv.notify_all();
  }
  // The dispatch loop hands out what is queued, then Start returns; a poll
  // in progress is left to itself (its reply, if any, is dropped).
  s.updates.Finish();
  int64_t offset = 0;
  {
    std::lock_guard<std::mutex> lock(s.batch_mu);
    offset = NextOffset(s.last_update_id);
  }
  ShutdownOutcome outcome;
  outcome.Unfinished = s.pending.WaitIdle(deadline);
  outcome.Unfinished += s.answers.WaitIdle(deadline);
  std::string body =
      GetUpdatesBody(offset, 0, s.settings.Limit, s.settings.AllowedUpdates);
  auto confirmed =
      s.Call("getUpdates", std::move(body),
             std::min(s.settings.RequestTimeout, kConfirmTimeout), nullptr);
  if (!confirmed.ok()) outcome.Confirmed = confirmed.status();
  return outcome;
}

Status Client::AnswerInlineQuery(const InlineQuery& query,
                                 InlineConfig config) {
  std::promise<Status> promise;
  auto future = promise.get_future();
  AnswerInlineQueryAsync(query, std::move(config), [&promise](Status s) {
    promise.set_value(std::move(s));
  });
  return future.get();
}

void Client::AnswerInlineQueryAsync(const InlineQuery& query,
                                    InlineConfig config,
                                    std::function<void(Status)> done) {
  State& s = *state_;
  config.InlineQueryID = query.ID;
  s.answers.Acquire();
  s.CallAsync("answerInlineQuery", AnswerInlineQueryBody(config),
              s.settings.RequestTimeout,
              [&s, done = std::move(done)](Result<std::string> r,
                                           std::optional<ApiError> e) {
                if (!r.ok() && s.settings.Observer != nullptr) {
                  s.settings.Observer->AnswerFailed(e ? e->Code : 0);
                }
                // Released after `done`, so that a shutdown waiting for the
                // answers also waits for what their senders do with them.
                done(r.ok() ? Status() : r.status());
                s.answers.Release();
              });
}

}  // namespace quotebot::telegram
