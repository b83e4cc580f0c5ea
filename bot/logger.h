// The process logger: one line per call on standard error, prefixed with the
// local date and time as "YYYY/MM/DD HH:MM:SS ".
//
// A message that already ends in a line break gets no second one. Control
// characters anywhere else in it are written as escapes ("\n", "\t",
// "\x1b", ...), so that a logged value (a quote, a key, a text a peer sent)
// cannot split its line or forge another. Each line
// is written with a single write call, so lines of concurrent callers may
// interleave with one another but never mix within a line. Thread-safe.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quotebot::log {

// Writes one line.
void Print(std::string_view message);

// Writes `message` as one line, followed by a line "\tat <where>" saying
// where it was reported, with one write.
void PrintWithTrace(std::string_view message, std::string_view where);

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// Writes one line, then ends the process at once with exit status 1; no
// destructors or exit handlers run.
[[noreturn]] void Fatal(std::string_view message);

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// Applied to every message before it is written, so that no line shows a
// secret: the bot installs one that masks its token. Empty: none.
using Redaction = std::function<std::string(std::string_view message)>;

// Installs `redaction` for every later line. Thread-safe.
void SetRedaction(Redaction redaction);

// The prefix for the given moment: "2026/12/31 08:05:09 " in local time.
std::string Prefix(std::time_t when);

// Where finished lines (prefix, message and the line break) go. The default
// writes to file descriptor 2. Tests install their own to capture lines.
using Sink = std::function<void(std::string_view line)>;

// Installs `sink` (an empty one restores the default) and returns the
// previous one. Lines being written concurrently go to either.
Sink SetSinkForTesting(Sink sink);

}  // namespace quotebot::log
