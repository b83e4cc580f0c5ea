/*
 * Carries signals from a handler to a watching thread through a pipe, one byte per signal. The
 * constructor creates the pipe, then installs the handlers, then starts the thread; a signal
 * arriving in between waits in the pipe. The watcher picks the action under the mutex and runs it
 * with the mutex released.
 */
#include "bot/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "bot/logger.h"

namespace quotebot {
namespace {

// The pipe's write end, for the handler; set once before any handler runs.
int signal_write_fd = -1;

void OnSignal(int signal) {
  // The write may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  // Non-blocking: a full pipe (a storm of signals) drops the extra ones.
  [[maybe_unused]] ssize_t n = ::write(signal_write_fd, &number, 1);
  errno = saved;
}

}  // namespace

SignalWatcher::SignalWatcher() {
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    log::Fatalf("Could not watch signals: pipe: {}\n", std::strerror(errno));
  }
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  read_fd_ = fds[0];
  signal_write_fd = fds[1];
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // Lets restartable system calls interrupted by a handler resume instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    ::sigaction(signal, &action, nullptr);
  thread_ = std::thread([this] { Watch(); });
  // Detached because destroying a joinable std::thread terminates the program.
  thread_.detach();
}

void SignalWatcher::SetActions(std::function<void()> stop,
                               std::function<void()> reload) {
  std::lock_guard<std::mutex> lock(mu_);
  stop_ = std::move(stop);
  reload_ = std::move(reload);
}

void SignalWatcher::Watch() {
  for (;;) {
    unsigned char number = 0;
    ssize_t n = ::read(read_fd_, &number, 1);
    if (n != 1) {
      if (n < 0 && errno == EINTR) continue;
      return;  // the pipe cannot close while the process lives
    }
    const int signal = number;
    // A copy, so that the action runs without the lock and SetActions never waits for it.
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> lock(mu_);
      action = signal == SIGHUP ? reload_ : stop_;
    }
    if (signal == SIGHUP) {
      if (action) {
        action();
      } else {
        log::Print("Reload ignored: the bot is still starting");
      }
      continue;
    }
    if (stopping_) {
      log::Fatalf("Second stop signal ({}): exiting at once\n",
                  sigabbrev_np(signal));
    }
    stopping_ = true;
    if (!action) {
      log::Print("Bot stopped");
      // Skips static destructors and exit handlers, which could clash with threads still running.
      std::_Exit(0);
    }
    std::thread(std::move(action)).detach();
  }
}

}  // namespace quotebot
