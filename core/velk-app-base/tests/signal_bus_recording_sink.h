// A FrameSink that keeps every frame it is given, for tests that watch what
// the RPC server sends to a session.
#pragma once

#include <mutex>
#include <vector>

#include "velk/cbor/value.h"
#include "velk/sdk/frame_codec.h"

namespace velk::app_base::testing {

class RecordingSink final : public sdk::FrameSink {
 public:
  Result<void, sdk::SdkError> send(const cbor::Value& frame) override {
    std::lock_guard lock(mutex_);
    frames_.push_back(frame);
    return {};
  }
  std::vector<cbor::Value> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<cbor::Value> frames_;
};

inline cbor::Value text(const char* s) { return cbor::Value::text(s); }

inline cbor::Value array_of(std::initializer_list<cbor::Value> items) {
  return cbor::Value::array(cbor::Array(items));
}

// {key: id, data: data}
inline cbor::Value reply(const char* key, uint64_t id, cbor::Value data) {
  cbor::Map m;
  m.emplace_back(text(key), cbor::Value::integer(id));
  m.emplace_back(text("data"), std::move(data));
  return cbor::Value::map(std::move(m));
}

// {op, args, id}
inline cbor::Value request(const char* op, uint64_t id, cbor::Value args = cbor::Value::array()) {
  cbor::Map m;
  m.emplace_back(text("op"), text(op));
  m.emplace_back(text("args"), std::move(args));
  m.emplace_back(text("id"), cbor::Value::integer(id));
  return cbor::Value::map(std::move(m));
}

}  // namespace velk::app_base::testing
