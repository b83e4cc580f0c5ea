// The engine's mutexes: std::mutex and std::shared_mutex with clang's
// thread-safety annotations, so that what a mutex guards is checked at
// compile time (thread_annotations.h), and their scoped locks.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "engine/sync/thread_annotations.h"

namespace trovix::sync {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TROVIX_THREAD_ATTR(try_acquire_capability(true)) {
    return mu_.try_lock();
  }

 private:
  friend class CondVar;
  std::mutex mu_;
};

class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds `mu` exclusively for its scope, but between an Unlock and the
// Relock after it.
template <class M>
class SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~Lock() RELEASE() {
    if (held_) mu_.unlock();
  }
  // Requires: held.
  void Unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  // Requires: not held (after Unlock).
  void Relock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  friend class CondVar;
  M& mu_;
  bool held_ = true;
};
using MutexLock = Lock<Mutex>;
// Holds a SharedMutex exclusively, as a writer.
using WriterLock = Lock<SharedMutex>;

// Holds `mu` shared for its scope.
class SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) {
    mu_.lock_shared();
  }
  ~SharedLock() RELEASE() { mu_.unlock_shared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable over a Mutex held by a MutexLock.
class CondVar {
 public:
  // Releases the lock's mutex while it waits and holds it again on return,
  // as std::condition_variable::wait; wake-ups may be spurious, so callers
  // wait in a loop over their condition (which the analysis then sees read
  // under the lock).
  void Wait(MutexLock& lock) {
    std::unique_lock<std::mutex> inner(lock.mu_.mu_, std::adopt_lock);
    cv_.wait(inner);
    inner.release();
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace trovix::sync
