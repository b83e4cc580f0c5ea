// Result<T>: a value of type T or a failed Status (see status.h).
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "engine/errors/status.h"

namespace trovix::errors {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // Requires: !status.ok().
  Result(Status status) : v_(std::in_place_index<1>, std::move(status)) {
    assert(!std::get<1>(v_).ok());
  }

  bool ok() const { return v_.index() == 0; }

  // OK when the result holds a value.
  Status status() const { return ok() ? Status() : std::get<1>(v_); }

  // Requires: ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace trovix::errors

// Returns the failed status of `expr` (a Status) from the enclosing function.
#define TROVIX_RETURN_IF_ERROR(expr)                  \
  do {                                                \
    ::trovix::errors::Status trovix_status_ = (expr); \
    if (!trovix_status_.ok()) return trovix_status_;  \
  } while (0)
