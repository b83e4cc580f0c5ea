/*
 * Maps the facade's error codes to text and to error values. A code indexes a fixed message table,
 * and ToCoded pairs it with the address of the one domain object defined here.
 */
#include "engine/facade/error.h"

#include <array>
#include <string>

namespace trovix {

const errors::ErrorDomain kErrorDomain{"trovix"};

namespace {

// Indexed by code; the codes are dense from 0.
constexpr std::array<std::string_view, 11> kErrorMessages = {
    "cannot create new index, path already exists",
    "cannot open index, path does not exist",
    "cannot open index, metadata missing",
    "cannot open index, metadata corrupt",
    "unknown storage type",
    "index is closed",
    "cannot perform single index operation on multiple index alias",
    "cannot perform operation on empty alias",
    "unknown index type",
    "document ID cannot be empty",
    "index read inconsistency detected",
};

}  // namespace

std::string_view ErrorMessage(Error e) {
  int code = static_cast<int>(e);
  // An Error can be cast from any int, so both ends are checked: -1 and 11 give an empty view
  // instead of reading outside the 11 entries.
  if (code < 0 || code >= static_cast<int>(kErrorMessages.size())) return {};
  return kErrorMessages[code];
}

errors::Status MakeError(Error e) {
  return errors::WithCode(kErrorDomain, static_cast<int>(e),
                          std::string(ErrorMessage(e)));
}

errors::Coded ToCoded(Error e) {
  return errors::Coded{&kErrorDomain, static_cast<int>(e)};
}

}  // namespace trovix
