// The directory link's outgoing queue: encoded request frames from any
// thread, taken in order by the link's one task. A frame whose request no
// longer waits for its reply (it timed out, or failed when the link was
// lost) is dropped instead of written, so a stale request never reaches the
// directory after the caller has moved on. The queue is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace velk::dashboard::directory {

inline constexpr std::size_t kQueueLimit = 256;

class OutgoingQueue {
 public:
  struct Frame {
    std::uint64_t id;  // the request's id
    std::vector<std::uint8_t> bytes;
  };
  enum class Push : std::uint8_t { Queued, Full, Closed };

  // `waiting(id)` says whether the request of that id still waits for its
  // reply; `wake` is called (outside the lock) after each push and the close.
  OutgoingQueue(std::function<bool(std::uint64_t)> waiting, std::function<void()> wake,
                std::size_t limit = kQueueLimit);

  // When full, frames that no longer wait are pruned before giving Full.
  Push push(Frame frame);
  // The next frame whose request still waits; stale ones are dropped.
  std::optional<Frame> pop_live();
  void close();
  bool closed() const;
  std::size_t size() const;

 private:
  const std::function<bool(std::uint64_t)> waiting_;
  const std::function<void()> wake_;
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::deque<Frame> frames_;
  bool closed_ = false;
};

}  // namespace velk::dashboard::directory
