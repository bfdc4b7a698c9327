#include "velk/sdk/sync_runner/change_forwarder.h"

#include <pthread.h>

#include <exception>

namespace velk::sdk {

ChangeForwarder::ChangeForwarder(std::shared_ptr<RpcServer> server) : server_(std::move(server)) {}

ChangeForwarder::~ChangeForwarder() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ChangeForwarder::emit() {
  try {
    server_->emit("signals", cbor::Value::array({cbor::Value::text("document.changed")}));
  } catch (const std::exception&) {
    // A poisoned table of the server: no peer hears of this change.
  }
}

void ChangeForwarder::notify() {
  {
    std::lock_guard lock(mutex_);
    wanted_ = true;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::exception&) {
        wanted_ = false;
      }
    }
    if (thread_.joinable()) {
      cv_.notify_one();
      return;
    }
  }
  emit();
}

void ChangeForwarder::run() {
  pthread_setname_np(pthread_self(), "sync-changed");
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return wanted_ || stopping_; });
    if (!wanted_) return;
    wanted_ = false;
    lock.unlock();
    emit();
    lock.lock();
  }
}

}  // namespace velk::sdk
