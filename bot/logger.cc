#include "bot/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

namespace quotebot::log {
namespace {

std::mutex sink_mu;
Sink* custom_sink = nullptr;  // guarded by sink_mu; null means fd 2

std::mutex redaction_mu;
std::shared_ptr<const Redaction> redaction;  // guarded by redaction_mu

void WriteAll(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(2, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

void Emit(std::string_view message) {
  std::shared_ptr<const Redaction> redact;
  {
    std::lock_guard<std::mutex> lock(redaction_mu);
    redact = redaction;
  }
  std::string line = Prefix(std::time(nullptr));
  if (redact != nullptr) {
    line.append((*redact)(message));
  } else {
    line.append(message);
  }
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> lock(sink_mu);
  if (custom_sink != nullptr) {
    (*custom_sink)(line);
  } else {
    WriteAll(line);
  }
}

}  // namespace

std::string Prefix(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void Print(std::string_view message) { Emit(message); }

void Fatal(std::string_view message) {
  Emit(message);
  std::_Exit(1);
}

void SetRedaction(Redaction r) {
  auto next = r ? std::make_shared<const Redaction>(std::move(r)) : nullptr;
  std::lock_guard<std::mutex> lock(redaction_mu);
  redaction = std::move(next);
}

Sink SetSinkForTesting(Sink sink) {
  std::lock_guard<std::mutex> lock(sink_mu);
  Sink previous = custom_sink ? std::move(*custom_sink) : Sink();
  delete custom_sink;
  custom_sink = sink ? new Sink(std::move(sink)) : nullptr;
  return previous;
}

}  // namespace quotebot::log
