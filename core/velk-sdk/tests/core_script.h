// A fake core serving one connection on a thread: it approves the login and
// then hands every frame the app sends to a handler, which may answer.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "fake_core.h"
#include "test_support.h"

namespace velk::sdk::testing {

class CoreScript {
 public:
  using Handler = std::function<void(int fd, const cbor::Value& frame)>;

  explicit CoreScript(Handler handler, uint8_t key_seed = 1) : core(key_seed) {
    thread_ = std::thread([this, handler = std::move(handler)] {
      approved = core.approve(pair.b);
      while (auto frame = FakeCore::receive(pair.b)) handler(pair.b, *frame);
      ended = true;
    });
  }
  ~CoreScript() { close(); }
  // The core goes away: the app's reader sees the end of the stream.
  void close() {
    if (pair.b >= 0) ::shutdown(pair.b, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  int app_fd() const { return pair.a; }

  // {ack: id, data} for a request frame.
  static cbor::Value ack(const cbor::Value& request, cbor::Value data) {
    return M({{"ack", *request.find("id")}, {"data", std::move(data)}});
  }
  static cbor::Value error(const cbor::Value& request, int64_t code, std::string msg) {
    return M({{"err", *request.find("id")}, {"data", M({{"code", I(code)}, {"msg", T(std::move(msg))}})}});
  }

  FakeCore core;
  SocketPair pair;
  std::atomic<bool> approved{false};
  std::atomic<bool> ended{false};  // the app's side of the stream has ended

 private:
  std::thread thread_;
};

}  // namespace velk::sdk::testing
