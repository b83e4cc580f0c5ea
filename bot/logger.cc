#include "bot/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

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

// Appends `text` with every control character written as an escape ("\n",
// "\r", "\t", "\x1b", "\u009b" for the C1 range), so that no value, whatever
// it holds, can end a line early, forge the start of another or drive the
// terminal that shows the log.
void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0xC2 && i + 1 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      const auto c1 = static_cast<unsigned char>(text[++i]);
      out.append("\\u00").push_back(kHex[c1 >> 4]);
      out.push_back(kHex[c1 & 15]);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c < 0x20 || c == 0x7F) {
      out.append("\\x").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(text[i]);
    }
  }
}

// Writes the message (one final line break of it is the line's own) and, when
// `where` is given, a second line "\tat <where>".
void Emit(std::string_view message,
          std::optional<std::string_view> where = std::nullopt) {
  std::shared_ptr<const Redaction> redact;
  {
    std::lock_guard<std::mutex> lock(redaction_mu);
    redact = redaction;
  }
  std::string redacted;
  if (redact != nullptr) {
    redacted = (*redact)(message);
    message = redacted;
  }
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string line = Prefix(std::time(nullptr));
  AppendEscaped(line, message);
  if (where) {
    line.append("\n\tat ");
    AppendEscaped(line, *where);
  }
  line.push_back('\n');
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

void PrintWithTrace(std::string_view message, std::string_view where) {
  Emit(message, where);
}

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
