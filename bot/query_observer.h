// What the inline-query handler tells whoever watches it (the bot's
// metrics): each query taken, refused, found nothing or answered, and how
// long the search and the whole handling took.
//
// Called from the handler's threads at once: implementations must be
// thread-safe and must not block.
#pragma once

#include <chrono>

namespace quotebot {

class QueryObserver {
 public:
  virtual ~QueryObserver() = default;
  virtual void QueryReceived() = 0;
  // Its text was over the searched length.
  virtual void QueryRefused() = 0;
  virtual void QuerySearched(std::chrono::nanoseconds took) = 0;
  // The search found nothing (or failed); no answer is sent.
  virtual void QueryFoundNothing() = 0;
  // Telegram accepted the answer, `took` after the update was received.
  virtual void QueryAnswered(std::chrono::nanoseconds took) = 0;
};

}  // namespace quotebot
