// What the backend sends to the page, as the test harnesses read it: the
// decoded frames in arrival order, and a request's answer taken out of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velk/cbor/value.h"

namespace velk::dashboard::testing {

// A backend's answer to one request.
struct Answer {
  bool ok = false;
  cbor::Value data;  // ack data
  std::int64_t code = 0;
  std::string msg;
};

// The page's request {op, args, id}, encoded; nothing when `args` cannot be.
std::optional<std::vector<std::uint8_t>> request_frame(const std::string& op, cbor::Value args, std::uint64_t id);

// An {ack, data} frame as ok with its data; an {err, data: {code, msg}}
// frame as its code and message.
Answer answer_of(const cbor::Value& frame);

// Frames the backend sent to the page. Any thread may push; any thread may
// wait for a frame of its own, and frames for other ids stay queued.
class PageFrames {
 public:
  void push(cbor::Value frame);
  // The next frame whose `key` ("ack", "err", "sig") carries `id`; nothing
  // after `wait`.
  std::optional<cbor::Value> take(const char* key, std::uint64_t id,
                                  std::chrono::milliseconds wait = std::chrono::seconds(20));
  // The reply frame (ack or err) of `id`.
  std::optional<cbor::Value> reply(std::uint64_t id, std::chrono::milliseconds wait = std::chrono::seconds(20));

 private:
  template <typename Match>
  std::optional<cbor::Value> take_first(Match match, std::chrono::milliseconds wait);

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<cbor::Value> frames_;
};

}  // namespace velk::dashboard::testing
