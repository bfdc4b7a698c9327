// The threads of one sync runner: the event loop and the per-peer signal
// threads. The product never stops them (they are detached and end with the
// process); tests ask them to stop and wait until every one has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace velk::sdk {

// Always held by shared_ptr: every thread keeps its SyncThreads alive.
class SyncThreads : public std::enable_shared_from_this<SyncThreads> {
 public:
  // Starts a detached thread named `name` (cut to the platform's 15
  // characters) running `body`; every exception is caught at its top. False
  // when the thread could not be created.
  bool spawn(const std::string& name, std::function<void()> body);

  // The event loop ends at its next iteration and takes every peer link down
  // with it, which ends the signal threads. An idle loop waits for its
  // doorbell alone, so the stop calls `wake` (set by the loop) too.
  void request_stop();
  bool stop_requested() const { return stop_.load(); }
  void set_stop_wake(std::function<void()> wake);

  // True once every thread started here has ended (its body returned and
  // everything the body held was released), false when `timeout` (real
  // time) passed first.
  bool wait_ended(std::chrono::milliseconds timeout);
  int running();

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::function<void()> stop_wake_;
  std::condition_variable cv_;
  int running_ = 0;
};

}  // namespace velk::sdk
