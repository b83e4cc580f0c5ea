#include "bot/webhook/service.h"

#include <exception>
#include <optional>

#include "bot/logger.h"
#include "telegram/webhook.h"

namespace quotebot::webhook {
namespace {

using trovix::errors::Status;

// Puts the answer into the reply of the delivery being handled on the
// calling thread. InlineHandler answers on its own thread before it returns,
// which is what lets one answerer serve every pool thread: each delivery
// opens its slot (a thread-local pointer to its reply body) around the
// handler's call.
class ReplyAnswerer final : public telegram::InlineAnswerer {
 public:
  class Slot {
   public:
    explicit Slot(std::string* reply) { current_ = reply; }
    ~Slot() { current_ = nullptr; }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
  };

  void AnswerInlineQueryAsync(const telegram::InlineQuery& query,
                              telegram::InlineConfig config,
                              std::function<void(Status)> done) override {
    if (current_ == nullptr) {
      done(trovix::errors::New("answer outside a webhook delivery"));
      return;
    }
    config.InlineQueryID = query.ID;
    *current_ = telegram::AnswerInReplyBody(config);
    done(Status());
  }

 private:
  static thread_local std::string* current_;
};

thread_local std::string* ReplyAnswerer::current_ = nullptr;

// Longest part of a refused body quoted in its log line.
constexpr size_t kShownBodyBytes = 64;

}  // namespace

struct Service::Impl {
  Impl(const Settings& s, QuoteSearch search, AnswerOptions answers)
      : settings(s), handler(std::move(search), in_reply, answers) {}

  Server::Reply Handle(std::string_view body) {
    auto update = telegram::DecodeWebhookUpdate(body);
    if (!update.ok()) {
      log::Printf("{}{} ({} bytes, starting {:?})", kRefusedLine,
                  update.status().message(), body.size(),
                  body.substr(0, kShownBodyBytes));
      return {400, ""};
    }
    if (!update->Inline) return {200, ""};
    std::string reply;
    ReplyAnswerer::Slot slot(&reply);
    try {
      handler(*update->Inline);
    } catch (const std::exception& e) {
      log::Printf("inline query handler failed: {}", e.what());
    } catch (...) {
      log::Print(
          "inline query handler failed with a fault that carries no text");
    }
    return {200, std::move(reply)};
  }

  Settings settings;
  ReplyAnswerer in_reply;
  InlineHandler handler;
  std::unique_ptr<Server> server;
};

trovix::errors::Result<std::unique_ptr<Service>> Service::Start(
    const Settings& settings, telegram::Client& client, QuoteSearch search,
    AnswerOptions answers) {
  auto impl = std::make_unique<Impl>(settings, std::move(search), answers);
  Impl& s = *impl;
  Server::Options options;
  options.Host = settings.ListenHost;
  options.Port = settings.ListenPort;
  options.Path = settings.Path;
  options.Secret = settings.Secret;
  // Telegram opens up to max_connections; a load balancer in front keeps a
  // few idle ones of its own beside the busy ones.
  options.Threads = settings.MaxConnections + 16;
  auto server = Server::Listen(std::move(options), [&s](std::string_view body) {
    return s.Handle(body);
  });
  if (!server.ok()) return server.status();
  s.server = std::move(*server);
  telegram::WebhookRegistration registration;
  registration.URL = settings.URL;
  registration.SecretToken = settings.Secret;
  registration.AllowedUpdates = {"inline_query"};
  registration.MaxConnections = settings.MaxConnections;
  if (Status st = client.SetWebhook(registration); !st.ok()) return st;
  return std::unique_ptr<Service>(new Service(std::move(impl)));
}

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Service::~Service() { Stop(); }

void Service::Serve() { impl_->server->Serve(); }

void Service::Stop() { impl_->server->Stop(); }

void Service::Shutdown() { impl_->server->Shutdown(); }

int Service::port() const { return impl_->server->port(); }

}  // namespace quotebot::webhook
