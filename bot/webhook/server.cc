#include "bot/webhook/server.h"

#include <civetweb.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "bot/http_reply.h"
#include "telegram/webhook.h"

namespace quotebot::webhook {

struct Server::Impl {
  Options options;
  Handler handler;
  mg_context* ctx = nullptr;
  int port = 0;
  std::mutex mu;
  std::condition_variable stopped_cv;
  std::condition_variable idle_cv;
  bool stopped = false;   // guarded by mu
  bool draining = false;  // guarded by mu: requests from now on get 503
  int active = 0;         // guarded by mu: requests being handled
  std::mutex join_mu;
  bool joined = false;  // guarded by join_mu

  // Ends the pool once. The requests being handled finish first (for at
  // most RequestTimeout), since the library drops every reply written after
  // its stop has begun; requests that come meanwhile get 503, which a load
  // balancer takes to the next replica and Telegram delivers again later.
  void Join() {
    std::lock_guard<std::mutex> join(join_mu);
    if (joined) return;
    joined = true;
    {
      std::unique_lock<std::mutex> lock(mu);
      draining = true;
      idle_cv.wait_for(lock, options.RequestTimeout,
                       [this] { return active == 0; });
    }
    mg_stop(ctx);
  }

  // Counts a request in, unless the pool is draining.
  bool Enter() {
    std::lock_guard<std::mutex> lock(mu);
    if (draining) return false;
    ++active;
    return true;
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(mu);
    if (--active == 0 && draining) idle_cv.notify_all();
  }
};

namespace {

void SendReply(mg_connection* conn, int status, std::string_view body) {
  SendHttpReply(conn, status, body.empty() ? "" : "application/json", body);
}

void SendStatus(mg_connection* conn, int status) {
  SendReply(conn, status, {});
}

// Reads the whole body into `out` (reused, so the pool threads do not
// allocate per request once warm). False when it is over `max` bytes or the
// client stopped sending before its end.
bool ReadBody(mg_connection* conn, long long declared, size_t max,
              std::string& out) {
  out.clear();
  if (declared >= 0) out.reserve(static_cast<size_t>(declared));
  char chunk[16384];
  while (true) {
    int n = mg_read(conn, chunk, sizeof chunk);
    if (n < 0) return false;
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
    if (out.size() > max) return false;
  }
  return declared < 0 || out.size() == static_cast<size_t>(declared);
}

int Serve(Server::Impl& s, mg_connection* conn) {
  const mg_request_info* info = mg_get_request_info(conn);
  const char* path = info->local_uri != nullptr ? info->local_uri : "";
  if (s.options.Path != path) {
    SendStatus(conn, 404);
    return 404;
  }
  if (std::string_view(info->request_method) != "POST") {
    SendStatus(conn, 405);
    return 405;
  }
  const char* secret = mg_get_header(conn, telegram::kSecretTokenHeader);
  if (secret == nullptr || !SecretMatches(secret, s.options.Secret)) {
    SendStatus(conn, 401);
    return 401;
  }
  if (info->content_length > static_cast<long long>(s.options.MaxBodyBytes)) {
    SendStatus(conn, 413);
    return 413;
  }
  thread_local std::string body;
  if (!ReadBody(conn, info->content_length, s.options.MaxBodyBytes, body)) {
    // Over the bound (chunked) or cut short: no handler sees a partial body.
    int status = body.size() > s.options.MaxBodyBytes ? 413 : 400;
    SendStatus(conn, status);
    return status;
  }
  Server::Reply reply = s.handler(body);
  SendReply(conn, reply.Status, reply.Body);
  return reply.Status;
}

int HandleRequest(mg_connection* conn, void* data) {
  Server::Impl& s = *static_cast<Server::Impl*>(data);
  if (!s.Enter()) {
    SendStatus(conn, 503);
    return 503;
  }
  int status = Serve(s, conn);
  s.Leave();
  return status;
}

// The library's own error lines (a client that went away, a timeout) are not
// the bot's: a delivery that failed is Telegram's to retry.
int QuietLog(const mg_connection*, const char*) { return 1; }

}  // namespace

bool SecretMatches(std::string_view given, std::string_view secret) {
  // Every byte of the longer text is visited whatever the contents.
  size_t n = std::max(given.size(), secret.size());
  unsigned diff = given.size() == secret.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char a =
        i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    unsigned char b =
        i < secret.size() ? static_cast<unsigned char>(secret[i]) : 0;
    diff |= static_cast<unsigned>(a ^ b);
  }
  return diff == 0;
}

trovix::errors::Result<std::unique_ptr<Server>> Server::Listen(
    Options options, Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->handler = std::move(handler);
  const Options& o = impl->options;
  // A literal IPv6 host goes in brackets, as in a URL.
  std::string host =
      o.Host.find(':') != std::string::npos ? "[" + o.Host + "]" : o.Host;
  std::string ports = host + ":" + std::to_string(o.Port);
  std::string threads = std::to_string(std::max(1, o.Threads));
  std::string timeout = std::to_string(o.RequestTimeout.count());
  const char* config[] = {
      "listening_ports",
      ports.c_str(),
      "num_threads",
      threads.c_str(),
      // Connections accepted while every thread is busy wait here, not in
      // the kernel's backlog alone.
      "listen_backlog",
      "1024",
      "enable_keep_alive",
      "yes",
      "keep_alive_timeout_ms",
      timeout.c_str(),
      "request_timeout_ms",
      timeout.c_str(),
      "linger_timeout_ms",
      timeout.c_str(),
      // Without it a reply's head and body, written apart, wait for the
      // peer's delayed acknowledgement: 40 ms per request on Linux.
      "tcp_nodelay",
      "1",
      // No files are served, and nothing is written to disk.
      "enable_directory_listing",
      "no",
      nullptr,
  };
  mg_callbacks callbacks{};
  callbacks.log_message = QuietLog;
  std::string text;
  impl->ctx = StartHttpServer(config, callbacks, impl.get(), &text);
  if (impl->ctx == nullptr) {
    return trovix::errors::Errorf("cannot listen on {}: {}", ports, text);
  }
  // One handler for every path, so that a wrong one gets the same plain 404.
  mg_set_request_handler(impl->ctx, "**", HandleRequest, impl.get());
  mg_server_port bound[1]{};
  if (mg_get_server_ports(impl->ctx, 1, bound) != 1) {
    mg_stop(impl->ctx);
    return trovix::errors::Errorf("cannot listen on {}: no port bound", ports);
  }
  impl->port = bound[0].port;
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  Stop();
  impl_->Join();
}

int Server::port() const { return impl_->port; }

void Server::Serve() {
  {
    std::unique_lock<std::mutex> lock(impl_->mu);
    impl_->stopped_cv.wait(lock, [this] { return impl_->stopped; });
  }
  impl_->Join();
}

void Server::Shutdown() {
  Stop();
  impl_->Join();
}

void Server::Stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopped = true;
  }
  impl_->stopped_cv.notify_all();
}

}  // namespace quotebot::webhook
