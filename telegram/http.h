// The client's HTTP transport: one event-loop thread that runs every POST
// concurrently over libcurl's multi interface, keeping connections alive and
// reusing them. Internal to the Telegram client.
//
// Thread-safe: Post may be called from any thread; completion callbacks run
// on the loop thread, one at a time, and must not block for long.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "engine/errors/status.h"

namespace quotebot::telegram {

// Replies longer than this fail as transport errors rather than fill the
// memory: Telegram's largest replies (100 updates) are a few megabytes.
inline constexpr size_t kMaxReplyBytes = size_t{16} << 20;

class HttpLoop {
 public:
  // `transport_error` is empty when the whole reply body was read (whatever
  // the HTTP status); otherwise its message is "Post \"<shown_url>\": " and
  // the transport's reason.
  using Done = std::function<void(trovix::errors::Status transport_error,
                                  std::string body)>;

  explicit HttpLoop(std::chrono::milliseconds connect_timeout);
  HttpLoop(const HttpLoop&) = delete;
  HttpLoop& operator=(const HttpLoop&) = delete;
  // Shutdown(), then frees the loop.
  ~HttpLoop();

  // Ends the loop: requests still outstanding, and any posted afterwards,
  // complete with an error. Idempotent.
  void Shutdown();

  // POSTs `body` as application/json to `url`. `shown_url` is what error
  // texts name instead of `url` (the address with its secret masked). The
  // request fails once `timeout` has passed without the reply being read.
  void Post(std::string url, std::string shown_url, std::string body,
            std::chrono::milliseconds timeout, Done done);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quotebot::telegram
