// What the Telegram client tells whoever watches it (the bot's metrics and
// health): the outcome of every poll, every inline query dropped as stale,
// every failed answer.
//
// Called on the client's threads, possibly at once: implementations must be
// thread-safe and must not block.
#pragma once

#include <cstdint>

namespace quotebot::telegram {

class ClientObserver {
 public:
  virtual ~ClientObserver() = default;
  virtual void PollSucceeded() = 0;
  virtual void PollFailed() = 0;
  // An inline query waited too long for its handler and was not run.
  virtual void QueryDropped() = 0;
  // An answerInlineQuery failed: `code` is Telegram's error_code, 0 when the
  // failure was the transport's (no reply, or one without the error form).
  virtual void AnswerFailed(int64_t code) = 0;
};

}  // namespace quotebot::telegram
