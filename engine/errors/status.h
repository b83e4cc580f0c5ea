// Error values shared by the whole engine and the bot.
//
// A Status is empty on success (a null pointer, so success costs nothing) or
// holds a message and, optionally, the error it wraps. A wrapping error's
// message is its prefix followed by the cause's message; the cause stays
// reachable through cause(), so a caller can still learn, for instance, which
// numbered facade error lies underneath. An error may also carry a code in a
// named domain; Is() looks for it along the whole chain.
//
// Result<T> (result.h) holds either a T or a failed Status.
//
// Nothing is thrown across a module boundary: fallible operations return one
// of these. Status is immutable once built and cheap to copy (shared state).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace trovix::errors {

// A code in a domain. Domains are compared by address, so each domain is one
// constant `ErrorDomain` object defined by the module that owns the codes.
struct ErrorDomain {
  const char* name;
};

class [[nodiscard]] Status {
 public:
  // Success.
  Status() = default;

  static Status OK() { return Status(); }

  bool ok() const { return rep_ == nullptr; }

  // The whole message: prefix plus cause's message. Empty on success.
  const std::string& message() const;

  // The wrapped error, or an OK status when there is none.
  Status cause() const;

  // The code of this error itself (not of its causes); 0 when it has none.
  int code() const { return rep_ ? rep_->code : 0; }
  const ErrorDomain* domain() const { return rep_ ? rep_->domain : nullptr; }

  // True when this error or any error it wraps carries `code` in `domain`.
  bool HasCode(const ErrorDomain& domain, int code) const;

  // Module enums opt in by declaring, in their own namespace,
  //   trovix::errors::Coded ToCoded(TheirEnum e);
  // then `status.Is(kSomeCode)` works for them.
  template <class E>
  bool Is(E e) const;

  // Builders. Prefer the free functions below.
  static Status Make(std::string message, const ErrorDomain* domain = nullptr,
                     int code = 0, Status cause = Status());

  friend bool operator==(const Status& a, const Status& b) {
    return a.rep_ == b.rep_;
  }

 private:
  struct Rep {
    std::string message;
    const ErrorDomain* domain = nullptr;
    int code = 0;
    std::shared_ptr<const Rep> cause;
  };
  explicit Status(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

struct Coded {
  const ErrorDomain* domain;
  int code;
};

template <class E>
bool Status::Is(E e) const {
  Coded c = ToCoded(e);
  return HasCode(*c.domain, c.code);
}

// A plain error with `message`.
Status New(std::string message);

// A plain error with a fmt-formatted message.
template <class... Args>
Status Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return New(fmt::format(format, std::forward<Args>(args)...));
}

// An error in `domain` with `code`.
Status WithCode(const ErrorDomain& domain, int code, std::string message);

// An error whose message is `prefix` followed by cause's message and which
// wraps `cause`. Wrapping a success yields success.
Status Wrap(Status cause, std::string_view prefix);

// Like Wrap, but the wrapper also carries a code.
Status WrapWithCode(Status cause, std::string_view prefix,
                    const ErrorDomain& domain, int code);

}  // namespace trovix::errors

// Lets fmt print a Status as its message ("%v" of an error).
template <>
struct fmt::formatter<trovix::errors::Status>
    : fmt::formatter<std::string_view> {
  auto format(const trovix::errors::Status& s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(s.message(), ctx);
  }
};
