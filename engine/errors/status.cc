/*
 * Builds and reads chains of immutable error records linked by shared pointers. The builders all
 * end in Make, which takes over the cause's record, so wrapping copies message text but shares the
 * chain below.
 */
#include "engine/errors/status.h"

namespace trovix::errors {

namespace {
// message() returns a reference, so a success needs a string that outlives the call.
const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}
}  // namespace

const std::string& Status::message() const {
  return rep_ ? rep_->message : EmptyString();
}

Status Status::cause() const {
  if (!rep_ || !rep_->cause) return Status();
  return Status(rep_->cause);
}

bool Status::HasCode(const ErrorDomain& domain, int code) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->domain == &domain && r->code == code) return true;
  }
  return false;
}

Status Status::Make(std::string message, const ErrorDomain* domain, int code,
                    Status cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->domain = domain;
  rep->code = code;
  rep->cause = std::move(cause.rep_);
  return Status(std::move(rep));
}

Status New(std::string message) { return Status::Make(std::move(message)); }

Status WithCode(const ErrorDomain& domain, int code, std::string message) {
  return Status::Make(std::move(message), &domain, code);
}

// The cause's message is read before the move empties it.
Status Wrap(Status cause, std::string_view prefix) {
  if (cause.ok()) return cause;
  std::string message(prefix);
  message += cause.message();
  return Status::Make(std::move(message), nullptr, 0, std::move(cause));
}

// Unlike Wrap, a successful cause still yields an error here: its message is the prefix alone and
// its cause() is OK.
Status WrapWithCode(Status cause, std::string_view prefix,
                    const ErrorDomain& domain, int code) {
  std::string message(prefix);
  message += cause.message();
  return Status::Make(std::move(message), &domain, code, std::move(cause));
}

}  // namespace trovix::errors
