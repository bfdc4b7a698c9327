// Numbered app frames across a link whose transport changes under it: the
// sender numbers each 1,000-byte frame, a collector on the far app checks
// that every one arrives, complete and in order. Also what connection.list
// shows once a relayed link runs on uTP.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app_client.h"
#include "cbor_diag.h"

namespace velk_test {

inline bytes numbered(uint32_t n) {
  bytes frame(1000);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(n * 7 + i);
  frame[0] = static_cast<uint8_t>(n >> 24);
  frame[1] = static_cast<uint8_t>(n >> 16);
  frame[2] = static_cast<uint8_t>(n >> 8);
  frame[3] = static_cast<uint8_t>(n);
  return frame;
}

// The link to the one peer is on uTP and no longer through the relay, and
// it is the only link.
inline bool link_upgraded(const bytes& list) {
  std::string text = diag(list);
  return text_at(list, "data.0.transport") == "utp" && text.find("\"relay\": true") == std::string::npos &&
         bytes_at(list, "data.1.ruid").empty();
}

// Reads the app's pushes on a thread of its own until destroyed; `received`
// counts the frames, `in_order` stays true while each is the next number.
class frame_collector {
 public:
  explicit frame_collector(app_client& app) : app_(app), thread_([this] { run(); }) {}
  ~frame_collector() { stop(); }
  frame_collector(const frame_collector&) = delete;
  frame_collector& operator=(const frame_collector&) = delete;

  // Waits up to `timeout_ms` until `count` frames arrived, then stops reading.
  bool wait_for(uint32_t count, int timeout_ms = 60000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (received < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    return received == count;
  }

  std::atomic<uint32_t> received{0};
  std::atomic<bool> in_order{true};

 private:
  void run() {
    while (!stopping_) {
      auto frame = app_.next_push(200);
      if (!frame || text_at(*frame, "type") != "frame") continue;
      if (bytes_at(*frame, "data") != numbered(received)) in_order = false;
      received++;
    }
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  app_client& app_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace velk_test
