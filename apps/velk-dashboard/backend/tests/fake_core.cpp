/*
 * Queues the frames a client sends and lets a test block until one with a wanted op turns up, the
 * two sides sharing frames_ under mutex_.
 */
#include "fake_core.h"

#include <algorithm>

namespace velk::dashboard::testing {

Result<void, sdk::SdkError> FakeCoreSink::send(const cbor::Value& frame) {
  // A refused frame is counted but not queued, so next does not return it later.
  if (down) {
    ++refused;
    return err(sdk::SdkError::io("broken pipe"));
  }
  std::lock_guard lock(mutex_);
  frames_.push_back(frame);
  cv_.notify_all();
  return {};
}

std::optional<cbor::Value> FakeCoreSink::next(const std::string& op, std::chrono::milliseconds wait) {
  return next_of({op}, wait);
}

std::optional<cbor::Value> FakeCoreSink::next_of(const std::vector<std::string>& ops, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  std::optional<cbor::Value> found;
  // The predicate takes the frame out itself while the lock is held. It runs before the first
  // wait, so a frame already queued is found at once; on timeout found stays empty.
  cv_.wait_for(lock, wait, [&] {
    for (auto it = frames_.begin(); it != frames_.end(); ++it) {
      const cbor::Value* o = it->find("op");
      if (o != nullptr && o->is_text() && std::find(ops.begin(), ops.end(), o->as_text()) != ops.end()) {
        found = std::move(*it);
        frames_.erase(it);
        return true;
      }
    }
    return false;
  });
  return found;
}

cbor::Value reply_frame(const char* tag, const cbor::Value& request, cbor::Value data) {
  // The request must carry an "id", since the result of find is dereferenced unchecked.
  return cbor::Value::map({{cbor::Value::text(tag), *request.find("id")}, {cbor::Value::text("data"), std::move(data)}});
}

}  // namespace velk::dashboard::testing
