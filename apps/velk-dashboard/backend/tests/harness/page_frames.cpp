/*
 * Encodes the page's requests and matches the backend's frames to them. A test picks an id for
 * request_frame, the receiving side pushes decoded frames, and reply() waits for the one with that
 * id, which answer_of() turns into an Answer. take() and reply() share take_first(), and one mutex
 * guards the queue.
 */
#include "page_frames.h"

#include "velk/cbor/codec.h"

namespace velk::dashboard::testing {

namespace {

bool carries_id(const cbor::Value& frame, const char* key, std::uint64_t id) {
  const cbor::Value* v = frame.find(key);
  return v != nullptr && v->is_integer() && v->as_integer() == static_cast<cbor::Integer>(id);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> request_frame(const std::string& op, cbor::Value args, std::uint64_t id) {
  cbor::Map frame;
  frame.emplace_back(cbor::Value::text("op"), cbor::Value::text(op));
  frame.emplace_back(cbor::Value::text("args"), std::move(args));
  frame.emplace_back(cbor::Value::text("id"), cbor::Value::integer(id));
  auto bytes = cbor::encode(cbor::Value::map(std::move(frame)));
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
}

Answer answer_of(const cbor::Value& frame) {
  Answer a;
  // The ack key alone decides success; without a data key the answer is still ok and keeps its
  // default data.
  if (frame.find("ack") != nullptr) {
    a.ok = true;
    if (const cbor::Value* data = frame.find("data")) a.data = *data;
    return a;
  }
  if (const cbor::Value* data = frame.find("data")) {
    if (const cbor::Value* code = data->find("code"); code != nullptr && code->is_integer()) {
      a.code = static_cast<std::int64_t>(code->as_integer());
    }
    if (const cbor::Value* msg = data->find("msg"); msg != nullptr && msg->is_text()) a.msg = msg->as_text();
  }
  return a;
}

void PageFrames::push(cbor::Value frame) {
  std::lock_guard lock(mutex_);
  frames_.push_back(std::move(frame));
  // Waiters want different frames, so all are woken: notify_one could pick one that finds no match
  // while the right one sleeps on.
  cv_.notify_all();
}

template <typename Match>
std::optional<cbor::Value> PageFrames::take_first(Match match, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  std::optional<cbor::Value> found;
  // The predicate runs under the lock and also before the first sleep, so a frame queued earlier
  // is found at once. It removes the frame itself, so two waiters cannot get the same one.
  cv_.wait_for(lock, wait, [&] {
    for (auto it = frames_.begin(); it != frames_.end(); ++it) {
      if (!match(*it)) continue;
      found = std::move(*it);
      frames_.erase(it);
      return true;
    }
    return false;
  });
  return found;
}

std::optional<cbor::Value> PageFrames::take(const char* key, std::uint64_t id, std::chrono::milliseconds wait) {
  return take_first([&](const cbor::Value& frame) { return carries_id(frame, key, id); }, wait);
}

std::optional<cbor::Value> PageFrames::reply(std::uint64_t id, std::chrono::milliseconds wait) {
  return take_first(
      [&](const cbor::Value& frame) { return carries_id(frame, "ack", id) || carries_id(frame, "err", id); }, wait);
}

}  // namespace velk::dashboard::testing
