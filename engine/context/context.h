// Cancellation contexts: how a caller tells a running operation to stop, and
// how it hands keyed values down a call chain without widening every
// signature.
//
// A context is an immutable node in a chain that starts at Background().
// Derived contexts add one thing each: a cancel signal (WithCancel), a
// deadline (WithDeadline, WithTimeout) or one keyed value (WithValue). A
// context is done as soon as any context on its chain is done; its reason
// (Err) is the reason of the nearest done context, first come first served.
//
// Done() is a poll: it never blocks and costs one atomic load per link of the
// chain (plus a clock read per deadline link), so a long loop can afford it
// every so often.
//
// Thread safety: every operation of Context and of CancelFunc may be called
// from any thread at any time. Values are copied in at WithValue and then
// only read, so a value shared between threads must itself be safe to read
// concurrently.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "engine/errors/status.h"

namespace trovix::context {

// The key under which a context holds a value. Two keys are the same when
// both their kind and their name are equal: the kind plays the part of the
// key's own type, so that two modules that happen to choose the same name
// never see each other's values. Both views must outlive every context that
// holds the key (string literals in practice).
struct Key {
  std::string_view kind;
  std::string_view name;

  friend bool operator==(const Key& a, const Key& b) = default;
};

// The reason reported by a context that was cancelled without a reason of
// its own: "context canceled".
errors::Status Canceled();
// The reason reported once a deadline has passed: "context deadline exceeded".
errors::Status DeadlineExceeded();

class Context;
using ContextPtr = std::shared_ptr<const Context>;

class Context {
 public:
  virtual ~Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // True once this context or one of its ancestors is cancelled or past its
  // deadline. Never blocks.
  bool Done() const { return !Err().ok(); }

  // OK while the context is not done; afterwards the cancellation reason,
  // which never changes once reported.
  virtual errors::Status Err() const;

  // The value stored under `key` by the nearest context on the chain that
  // holds it, or an empty std::any when none does. The returned reference
  // lives as long as this context.
  const std::any& Value(const Key& key) const;

  // The same, cast to T; null when absent or of another type. The pointer
  // lives as long as this context.
  template <class T>
  const T* ValueAs(const Key& key) const {
    return std::any_cast<T>(&Value(key));
  }

 protected:
  explicit Context(ContextPtr parent) : parent_(std::move(parent)) {}

  // Set at construction; null only for the background context.
  const ContextPtr parent_;

 private:
  // Answers for this link alone; the default holds no value.
  virtual const std::any* OwnValue(const Key& key) const;
};

// The root of every chain: never cancelled, without values. Shared by the
// whole process.
const ContextPtr& Background();

// Cancels the context it came from. Callable any number of times from any
// thread; only the first call (or the parent's cancellation, whichever comes
// first) fixes the reason. An OK reason stands for Canceled().
using CancelFunc = std::function<void(errors::Status reason)>;

// A child of `parent` that is done when `cancel` is called or when `parent`
// is done.
std::pair<ContextPtr, CancelFunc> WithCancel(ContextPtr parent);

// A child of `parent` that is done at `deadline` (DeadlineExceeded), when
// `cancel` is called, or when `parent` is done.
std::pair<ContextPtr, CancelFunc> WithDeadline(
    ContextPtr parent, std::chrono::steady_clock::time_point deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(
    ContextPtr parent, std::chrono::steady_clock::duration timeout);

// A child of `parent` that holds `value` under `key` and is done exactly
// when `parent` is.
ContextPtr WithValue(ContextPtr parent, Key key, std::any value);

}  // namespace trovix::context
