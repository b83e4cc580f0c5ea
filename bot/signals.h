// The process's signals: SIGTERM and SIGINT stop the bot, SIGHUP reloads its
// catalogue, SIGPIPE is ignored (a peer that closes a connection must never
// end the process).
//
// The handlers only write the signal's number to a pipe; a thread of the
// watcher reads it and runs the bot's actions, where anything may be done.
// Handlers rather than a blocked mask and sigwait, because threads that the
// engine starts before main would keep the signals unblocked. Installed
// handlers also make process 1 of a container stop on SIGTERM, which the
// kernel would otherwise spare from the default action.
#pragma once

#include <functional>
#include <mutex>
#include <thread>

namespace quotebot {

// Runs the bot's actions for the signals. The first SIGTERM or SIGINT runs
// the stop action on a thread of its own, so that a second one is still
// seen: it logs one line and ends the process at once with status 1. SIGHUP
// runs the reload action on the watcher's thread, which must not wait for
// long. Until the bot sets its actions (during start-up), a stop logs "Bot
// stopped" and exits with status 0, as nothing is in flight yet, and a
// reload is logged as ignored.
//
// One per process: the constructor installs the handlers and starts the
// watching thread, and both live as long as the process.
class SignalWatcher {
 public:
  SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // The stop action must end the process itself. Thread-safe.
  void SetActions(std::function<void()> stop, std::function<void()> reload);

 private:
  void Watch();

  std::mutex mu_;
  std::function<void()> stop_;    // guarded by mu_
  std::function<void()> reload_;  // guarded by mu_
  bool stopping_ = false;         // watcher thread only
  int read_fd_ = -1;              // set at construction
  std::thread thread_;
};

}  // namespace quotebot
