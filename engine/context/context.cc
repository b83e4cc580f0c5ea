#include "engine/context/context.h"

#include <atomic>
#include <optional>

#include "engine/sync/mutex.h"

namespace trovix::context {
namespace {

class BackgroundContext final : public Context {
 public:
  BackgroundContext() : Context(nullptr) {}
  errors::Status Err() const override { return errors::Status(); }
};

// A link that can be cancelled, by its CancelFunc or by its deadline.
//
// The reason is written once, under mu_, before done_ is raised with release
// order; a reader that sees done_ set may therefore read reason_ without the
// lock, since it never changes afterwards.
class CancelContext final : public Context {
 public:
  CancelContext(ContextPtr parent,
                std::optional<std::chrono::steady_clock::time_point> deadline)
      : Context(std::move(parent)), deadline_(deadline) {}

  errors::Status Err() const override {
    if (done_.load(std::memory_order_acquire)) return reason_;
    errors::Status parent_err = parent_->Err();
    if (!parent_err.ok()) return Fix(std::move(parent_err));
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
      return Fix(DeadlineExceeded());
    }
    return errors::Status();
  }

  void Cancel(errors::Status reason) const {
    // A parent that is already done wins: its reason is what every poll of
    // this context would have reported.
    errors::Status parent_err = parent_->Err();
    if (!parent_err.ok()) reason = std::move(parent_err);
    if (reason.ok()) reason = Canceled();
    (void)Fix(std::move(reason));
  }

 private:
  // Records `reason` unless a reason is already recorded; returns the one
  // that stands.
  errors::Status Fix(errors::Status reason) const {
    sync::MutexLock lock(mu_);
    if (!done_.load(std::memory_order_relaxed)) {
      reason_ = std::move(reason);
      done_.store(true, std::memory_order_release);
    }
    return reason_;
  }

  // Set at construction.
  const std::optional<std::chrono::steady_clock::time_point> deadline_;

  mutable sync::Mutex mu_;
  mutable std::atomic<bool> done_{false};
  mutable errors::Status reason_;  // Written once under mu_, then read-only.
};

class ValueContext final : public Context {
 public:
  ValueContext(ContextPtr parent, Key key, std::any value)
      : Context(std::move(parent)), key_(key), value_(std::move(value)) {}

  errors::Status Err() const override { return parent_->Err(); }

 private:
  const std::any* OwnValue(const Key& key) const override {
    return key == key_ ? &value_ : nullptr;
  }

  const Key key_;
  const std::any value_;
};

std::pair<ContextPtr, CancelFunc> MakeCancel(
    ContextPtr parent,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (parent == nullptr) parent = Background();
  auto ctx = std::make_shared<CancelContext>(std::move(parent), deadline);
  // The function holds the context weakly: cancelling a context nobody
  // polls any more is a no-op, and the function does not keep it alive.
  std::weak_ptr<const CancelContext> weak = ctx;
  CancelFunc cancel = [weak](errors::Status reason) {
    if (auto c = weak.lock()) c->Cancel(std::move(reason));
  };
  return {std::move(ctx), std::move(cancel)};
}

}  // namespace

errors::Status Canceled() {
  static const errors::Status* const kCanceled =
      new errors::Status(errors::New("context canceled"));
  return *kCanceled;
}

errors::Status DeadlineExceeded() {
  static const errors::Status* const kDeadline =
      new errors::Status(errors::New("context deadline exceeded"));
  return *kDeadline;
}

errors::Status Context::Err() const {
  return parent_ ? parent_->Err() : errors::Status();
}

const std::any& Context::Value(const Key& key) const {
  static const std::any* const kAbsent = new std::any();
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (const std::any* v = c->OwnValue(key)) return *v;
  }
  return *kAbsent;
}

const std::any* Context::OwnValue(const Key&) const { return nullptr; }

const ContextPtr& Background() {
  static const ContextPtr* const kBackground =
      new ContextPtr(std::make_shared<BackgroundContext>());
  return *kBackground;
}

std::pair<ContextPtr, CancelFunc> WithCancel(ContextPtr parent) {
  return MakeCancel(std::move(parent), std::nullopt);
}

std::pair<ContextPtr, CancelFunc> WithDeadline(
    ContextPtr parent, std::chrono::steady_clock::time_point deadline) {
  return MakeCancel(std::move(parent), deadline);
}

std::pair<ContextPtr, CancelFunc> WithTimeout(
    ContextPtr parent, std::chrono::steady_clock::duration timeout) {
  return MakeCancel(std::move(parent),
                    std::chrono::steady_clock::now() + timeout);
}

ContextPtr WithValue(ContextPtr parent, Key key, std::any value) {
  if (parent == nullptr) parent = Background();
  return std::make_shared<ValueContext>(std::move(parent), key,
                                        std::move(value));
}

}  // namespace trovix::context
