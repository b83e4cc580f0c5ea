// The facade's numbered errors.
//
// `Error` is a signed code whose message comes from a fixed table; the codes
// and their values are part of the engine's interface. MakeError turns a code
// into an error value that carries it, so that callers test
// `status.Is(ErrorIndexClosed)` rather than comparing texts, also through any
// number of wrapping errors.
#pragma once

#include <string_view>

#include "engine/errors/status.h"

namespace trovix {

enum Error : int {
  ErrorIndexPathExists = 0,
  ErrorIndexPathDoesNotExist = 1,
  ErrorIndexMetaMissing = 2,
  ErrorIndexMetaCorrupt = 3,
  ErrorUnknownStorageType = 4,
  ErrorIndexClosed = 5,
  ErrorAliasMulti = 6,
  ErrorAliasEmpty = 7,
  ErrorUnknownIndexType = 8,
  ErrorEmptyID = 9,
  ErrorIndexReadInconsistency = 10,
};

// The domain every facade error code lives in.
extern const errors::ErrorDomain kErrorDomain;

// The message of `e`; empty for a code outside the table. The view is of a
// static string and lives as long as the process.
std::string_view ErrorMessage(Error e);

// An error value whose message is ErrorMessage(e) and which carries the code.
errors::Status MakeError(Error e);

// Lets `status.Is(ErrorX)` find facade codes.
errors::Coded ToCoded(Error e);

}  // namespace trovix
