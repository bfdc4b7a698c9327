// Guarded<T>: a value behind a mutex that is marked poisoned when an
// exception leaves a locked region, so later lockers learn that the value may
// be half-updated instead of trusting it. RwGuarded<T> is the reader-writer
// form. Panic is the exception that "stops the calling thread": every thread
// and job of the app side catches it at its top, and every layer that keeps
// shared state behind a lock (the document store's registries, the SDK, the
// app base) speaks it.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "velk/base/result.h"

namespace velk {

class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void panic(const std::string& message) { throw Panic(message); }

struct PoisonError {};

namespace detail {

// Marks `flag` when the guard dies by an exception thrown after it was made.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(std::atomic<bool>* flag)
      : flag_(flag), exceptions_(std::uncaught_exceptions()) {}
  PoisonOnUnwind(PoisonOnUnwind&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)), exceptions_(o.exceptions_) {}
  PoisonOnUnwind& operator=(PoisonOnUnwind&&) = delete;
  ~PoisonOnUnwind() {
    if (flag_ != nullptr && std::uncaught_exceptions() > exceptions_) flag_->store(true);
  }

 private:
  std::atomic<bool>* flag_;
  int exceptions_;
};

}  // namespace detail

template <typename T>
class Guarded {
 public:
  // Access to the value while the lock is held. Declared after the lock so
  // that poisoning is recorded before the lock is released.
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Guard(std::unique_lock<std::mutex> lock, T* value, std::atomic<bool>* flag)
        : lock_(std::move(lock)), value_(value), poison_(flag) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
    detail::PoisonOnUnwind poison_;
  };

  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // The guard, or PoisonError (with the lock released) when an earlier
  // holder failed.
  Result<Guard, PoisonError> lock() {
    std::unique_lock lock(mutex_);
    if (poisoned_.load()) return err(PoisonError{});
    return Guard(std::move(lock), &value_, &poisoned_);
  }

  // The guard, or Panic(message) when poisoned.
  Guard lock_or_panic(const std::string& message) {
    auto guard = lock();
    if (!guard) panic(message);
    return std::move(guard).value();
  }

  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

template <typename T>
class RwGuarded {
 public:
  template <typename Lock, typename Ref>
  class BasicGuard {
   public:
    Ref& operator*() const { return *value_; }
    Ref* operator->() const { return value_; }

   private:
    friend class RwGuarded;
    BasicGuard(Lock lock, Ref* value, std::atomic<bool>* flag)
        : lock_(std::move(lock)), value_(value), poison_(flag) {}
    Lock lock_;
    Ref* value_;
    detail::PoisonOnUnwind poison_;
  };
  using ReadGuard = BasicGuard<std::shared_lock<std::shared_mutex>, const T>;
  using WriteGuard = BasicGuard<std::unique_lock<std::shared_mutex>, T>;

  template <typename... Args>
  explicit RwGuarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwGuarded(const RwGuarded&) = delete;
  RwGuarded& operator=(const RwGuarded&) = delete;

  // A failing reader does not poison: it could not have changed the value.
  ReadGuard read_or_panic(const std::string& message) {
    std::shared_lock lock(mutex_);
    if (poisoned_.load()) panic(message);
    return ReadGuard(std::move(lock), &value_, nullptr);
  }
  WriteGuard write_or_panic(const std::string& message) {
    std::unique_lock lock(mutex_);
    if (poisoned_.load()) panic(message);
    return WriteGuard(std::move(lock), &value_, &poisoned_);
  }

  bool poisoned() const { return poisoned_.load(); }

 private:
  std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace velk
