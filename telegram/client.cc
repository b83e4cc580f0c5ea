#include "telegram/client.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "bot/logger.h"
#include "telegram/backoff.h"
#include "telegram/http.h"

namespace quotebot::telegram {
namespace {

using Clock = std::chrono::steady_clock;
using trovix::errors::Result;
using trovix::errors::Status;

// Writes `message` followed by where it was reported: `function` is the
// compiler's pretty name ("void ns::Class::Fn(args)"), shown as "ns::Class::Fn".
void LogWithTrace(std::string_view message, std::string_view file, int line,
                  std::string_view function) {
  // Keep the path from the module's folder on.
  if (auto cut = file.rfind("/telegram/"); cut != file.npos) file.remove_prefix(cut + 1);
  function = function.substr(0, function.find('('));
  if (auto space = function.rfind(' '); space != function.npos) function.remove_prefix(space + 1);
  log::Printf("{}\n\tat {} ({}:{})", message, function, file, line);
}

#define TRACE_LOG(message) LogWithTrace((message), __FILE__, __LINE__, __PRETTY_FUNCTION__)

// A FIFO of fixed capacity between two threads: Push waits while it is full,
// Pop while it is empty. Close wakes both; afterwards Push refuses and Pop
// drains nothing more.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

  bool Push(T item) {
    std::unique_lock<std::mutex> lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  std::optional<T> Pop() {
    std::unique_lock<std::mutex> lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (closed_) return std::nullopt;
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

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

// A fixed set of worker threads. Submit hands a task to an idle worker and
// waits while none is idle, so at most `size` tasks exist at any moment.
class WorkerPool {
 public:
  explicit WorkerPool(int size) : slots_(static_cast<size_t>(size)) {
    for (int i = 0; i < size; ++i) threads_.emplace_back([this] { Work(); });
  }

  ~WorkerPool() {
    slots_.Close();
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
    free_.notify_one();
  }

 private:
  const int limit_;
  std::mutex mu_;
  std::condition_variable free_;
  int count_ = 0;  // guarded by mu_
};

}  // namespace

struct Client::State {
  explicit State(Settings s)
      : settings(std::move(s)),
        http(settings.ConnectTimeout),
        updates(settings.QueueCapacity),
        answers(settings.MaxAnswersInFlight) {}

  // Sends one request; `done` gets the "result" member's JSON text, or the
  // failure, with the token masked. `api_error` (may be null) receives
  // Telegram's error form when the reply held it.
  void CallAsync(std::string_view method, std::string body, std::chrono::milliseconds timeout,
                 std::function<void(Result<std::string>, std::optional<ApiError>)> done) {
    std::string url = MethodURL(base_url, settings.Token, method);
    std::string shown = MethodURL(base_url, kTokenMask, method);
    std::string token = settings.Token;
    std::string name(method);
    http.Post(std::move(url), std::move(shown), std::move(body), timeout,
              [token, name, done = std::move(done)](Status transport, std::string reply) {
                if (!transport.ok()) {
                  done(trovix::errors::New(MaskToken(transport.message(), token)), std::nullopt);
                  return;
                }
                CallOutcome outcome = DecodeCallReply(name, reply, token);
                done(std::move(outcome.Result), std::move(outcome.Error));
              });
  }

  Result<std::string> Call(std::string_view method, std::string body,
                           std::chrono::milliseconds timeout, std::optional<ApiError>* api_error) {
    std::promise<std::pair<Result<std::string>, std::optional<ApiError>>> promise;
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
    const auto deadline =
        std::chrono::duration_cast<std::chrono::milliseconds>(settings.PollTimeout) +
        settings.PollMargin;
    while (!stopped.load()) {
      std::string body = GetUpdatesBody(NextOffset(last_update_id), settings.PollTimeout.count(),
                                        settings.Limit, settings.AllowedUpdates);
      std::optional<ApiError> api_error;
      auto result = Call("getUpdates", std::move(body), deadline, &api_error);
      std::vector<std::string> skipped;
      Result<std::vector<Update>> batch =
          result.ok() ? DecodeUpdates(*result, &skipped)
                      : Result<std::vector<Update>>(result.status());
      for (const std::string& why : skipped) TRACE_LOG(MaskToken(why, settings.Token));
      // A batch of nothing but updates without an id cannot be confirmed and
      // would come back at once: wait as after a failed poll rather than spin.
      if (batch.ok() && batch->empty() && !skipped.empty()) {
        batch = trovix::errors::New("no update of the batch has an integer update_id");
      }
      if (!batch.ok()) {
        if (stopped.load()) return;
        auto delay = backoff.NextDelay();
        if (api_error && api_error->RetryAfter) {
          delay = std::max<std::chrono::milliseconds>(
              delay, std::chrono::seconds(std::clamp<int64_t>(*api_error->RetryAfter, 0, 3600)));
        }
        TRACE_LOG(batch.status().message());
        TRACE_LOG(fmt::format("Failed to get updates, retrying in {} ms", delay.count()));
        if (!SleepFor(delay)) return;
        continue;
      }
      backoff.Reset();
      auto now = Clock::now();
      // The next offset confirms the whole batch: one past its highest id,
      // not past its last one, so that ids out of order within a batch do not
      // make Telegram deliver the same updates again. Across batches the
      // latest batch decides, so that a sequence Telegram restarted lower is
      // followed rather than skipped.
      last_update_id = LastUpdateID(*batch, last_update_id);
      for (Update& u : *batch) {
        u.Received = now;
        if (!updates.Push(std::move(u))) return;
      }
    }
  }

  void RunHandler(const InlineQuery& query, Clock::time_point received) {
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - received);
    if (waited > settings.MaxQueryAge) {
      log::Printf("Inline query {} dropped: it waited {} ms, too late for Telegram to accept an answer",
                  query.ID, waited.count());
      return;
    }
    try {
      handler(query);
    } catch (const std::exception& e) {
      TRACE_LOG(fmt::format("inline query handler failed: {}", e.what()));
    } catch (...) {
      TRACE_LOG("inline query handler failed with a fault that carries no text");
    }
  }

  // Set at construction.
  const Settings settings;
  std::string base_url;
  User self;
  InlineHandler handler;  // set before Start, read-only afterwards

  HttpLoop http;
  BoundedQueue<Update> updates;
  InFlightLimit answers;

  std::thread poller;
  int64_t last_update_id = 0;  // poller thread only

  std::atomic<bool> stopped{false};
  std::mutex stop_mu;
  std::condition_variable stop_cv;
};

Result<std::unique_ptr<Client>> Client::New(Settings settings) {
  auto base = CheckBaseURL(settings.BaseURL);
  if (!base.ok()) return base.status();
  auto state = std::make_unique<State>(std::move(settings));
  state->base_url = *base;
  auto me = state->Call("getMe", GetMeBody(), state->settings.RequestTimeout, nullptr);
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

void Client::HandleInlineQuery(InlineHandler handler) { state_->handler = std::move(handler); }

void Client::Start() {
  State& s = *state_;
  s.poller = std::thread([&s] { s.PollLoop(); });
  int workers = s.settings.HandlerThreads;
  if (workers <= 0) workers = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
  WorkerPool pool(workers);
  while (auto update = s.updates.Pop()) {
    if (!update->Inline || !s.handler) continue;
    InlineQuery query = std::move(*update->Inline);
    auto received = update->Received;
    if (!pool.Submit([&s, query = std::move(query), received] { s.RunHandler(query, received); })) {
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
  auto r = state_->Call("setWebhook", SetWebhookBody(registration), state_->settings.RequestTimeout,
                        nullptr);
  return r.ok() ? Status() : r.status();
}

Status Client::AnswerInlineQuery(const InlineQuery& query, InlineConfig config) {
  std::promise<Status> promise;
  auto future = promise.get_future();
  AnswerInlineQueryAsync(query, std::move(config),
                         [&promise](Status s) { promise.set_value(std::move(s)); });
  return future.get();
}

void Client::AnswerInlineQueryAsync(const InlineQuery& query, InlineConfig config,
                                    std::function<void(Status)> done) {
  State& s = *state_;
  config.InlineQueryID = query.ID;
  s.answers.Acquire();
  s.CallAsync("answerInlineQuery", AnswerInlineQueryBody(config), s.settings.RequestTimeout,
              [&s, done = std::move(done)](Result<std::string> r, std::optional<ApiError>) {
                s.answers.Release();
                done(r.ok() ? Status() : r.status());
              });
}

}  // namespace quotebot::telegram
