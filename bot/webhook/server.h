// The HTTP server that takes Telegram's webhook deliveries, over a Debian
// HTTP library (civetweb; no parser of our own).
//
// Each request is checked in order, before its body is read: the path must
// be the configured one (404) and the method POST (405); the secret token
// header must equal the secret, compared in constant time (401); a body
// declared over MaxBodyBytes gets 413 (a chunked one is read up to the bound
// and refused there). Only then is the body read and given to the handler,
// whose reply is sent as the response. A refused request's unread body is
// never looked at; the library drains it, for at most the request timeout,
// before it closes the connection.
//
// Threads: a fixed pool serves the connections, one connection per thread
// at a time (kept alive between requests), so the pool must cover every
// connection the peer keeps open: Telegram's max_connections, or the load
// balancer's. A request must arrive whole within RequestTimeout, so a slow or
// silent client holds a thread for a bounded time; connections beyond the
// pool wait in the listen queue.
//
// Thread-safe: Stop may be called from any thread, also before Serve.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/errors/result.h"

namespace quotebot::webhook {

// Largest delivery read. An inline query's update is under 2 KB (a query has
// at most 256 characters); the bound leaves room for other kinds of update
// while keeping a hostile body small.
inline constexpr size_t kMaxBodyBytes = size_t{256} << 10;

class Server {
 public:
  struct Options {
    std::string Host = "127.0.0.1";
    int Port = 0;  // 0 picks a free port
    std::string Path = "/";
    std::string Secret;
    size_t MaxBodyBytes = kMaxBodyBytes;
    int Threads = 56;
    // Bounds the wait for each request (head and body) and for each write;
    // an idle kept-alive connection closes after it too.
    std::chrono::milliseconds RequestTimeout{5000};
  };

  // What the handler answers: Body, when not empty, is sent as
  // application/json.
  struct Reply {
    int Status = 200;
    std::string Body;
  };
  // Runs on a pool thread, several at once; must not throw.
  using Handler = std::function<Reply(std::string_view body)>;

  // Binds the listening socket and starts the pool, which serves from then
  // on; fails when it cannot bind (address in use, bad host).
  static trovix::errors::Result<std::unique_ptr<Server>> Listen(
      Options options, Handler handler);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // The port bound (the one picked, when Options.Port was 0).
  int port() const;

  // Waits until Stop, then lets the requests in progress finish (for at
  // most RequestTimeout; any that arrive meanwhile get 503), stops
  // accepting and joins the pool, which takes up to 2 s more (the library's
  // accept loop looks at its stop flag that often). Returns as soon as the
  // pool is joined when Stop came first.
  void Serve();

  // Ends Serve. Idempotent; cheap, so a signal-watching thread may call it.
  void Stop();

  // Stop, then the pool's join as in Serve; when Serve runs too, both return
  // once it is done. Not from a pool thread (a handler).
  void Shutdown();

  struct Impl;  // the library's context and the options (server.cc)

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether `given` equals `secret`, in a time that depends only on their
// lengths, not on where they first differ.
bool SecretMatches(std::string_view given, std::string_view secret);

}  // namespace quotebot::webhook
