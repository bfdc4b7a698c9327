#include "velk/sdk/sync_runner/sync_threads.h"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace velk::sdk {

bool SyncThreads::spawn(const std::string& name, std::function<void()> body) {
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  auto done = [self = shared_from_this()] {
    std::lock_guard lock(self->mutex_);
    --self->running_;
    self->cv_.notify_all();
  };
  try {
    std::thread thread([name, body = std::move(body), done]() mutable {
      // Linux keeps 15 characters of a thread's name.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      try {
        body();
      } catch (...) {
        // A failure stops this thread only.
      }
      // What the body holds (an engine, a store, a link) is let go before
      // the thread counts as ended: a waiter that then tears those down, or
      // leaves the process, must not race this detached thread doing it.
      body = nullptr;
      done();
    });
    thread.detach();
    return true;
  } catch (const std::system_error&) {
    done();
    return false;
  }
}

void SyncThreads::request_stop() {
  stop_.store(true);
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    wake = stop_wake_;
  }
  if (wake) wake();
}

void SyncThreads::set_stop_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  stop_wake_ = std::move(wake);
}

bool SyncThreads::wait_ended(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

int SyncThreads::running() {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace velk::sdk
