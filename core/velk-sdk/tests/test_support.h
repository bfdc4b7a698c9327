// Small fakes shared by the SDK tests: a socket pair that closes itself, a
// sink that records frames, and CBOR builders.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velk/cbor/value.h"
#include "velk/sdk/frame_codec.h"

namespace velk::sdk::testing {

struct SocketPair {
  int a = -1;
  int b = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      a = fds[0];
      b = fds[1];
    }
  }
  ~SocketPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  // Hands out `a` (the caller closes it from now on).
  int release_a() { return std::exchange(a, -1); }
  void close_b() {
    if (b >= 0) ::close(std::exchange(b, -1));
  }
};

class RecordingSink final : public FrameSink {
 public:
  Result<void, SdkError> send(const cbor::Value& frame) override {
    std::lock_guard lock(mutex_);
    if (fail_ || frames_.size() >= fail_from_) return err(SdkError::io("broken pipe"));
    frames_.push_back(frame);
    return {};
  }
  std::vector<cbor::Value> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    frames_.clear();
  }
  void set_fail(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
  }
  // Sends fail once `n` frames have been recorded.
  void fail_from(std::size_t n) {
    std::lock_guard lock(mutex_);
    fail_from_ = n;
  }

 private:
  std::mutex mutex_;
  std::vector<cbor::Value> frames_;
  bool fail_ = false;
  std::size_t fail_from_ = SIZE_MAX;
};

// The lines of captured output that start with `tag`, each with its newline.
// A test reads its own lines: other threads of the process (the notice of a
// lost link, say) may write there at any moment.
inline std::string lines_starting(const std::string& text, std::string_view tag) {
  std::istringstream in(text);
  std::string line, own;
  while (std::getline(in, line)) {
    if (line.starts_with(tag)) own += line + "\n";
  }
  return own;
}

inline cbor::Value T(std::string s) { return cbor::Value::text(std::move(s)); }
inline cbor::Value I(cbor::Integer i) { return cbor::Value::integer(i); }
inline cbor::Value B(std::vector<uint8_t> b) { return cbor::Value::bytes(std::move(b)); }
inline cbor::Value A(std::initializer_list<cbor::Value> items) { return cbor::Value::array(cbor::Array(items)); }
inline cbor::Value M(std::initializer_list<std::pair<std::string, cbor::Value>> entries) {
  cbor::Map m;
  for (const auto& [k, v] : entries) m.emplace_back(cbor::Value::text(k), v);
  return cbor::Value::map(std::move(m));
}

}  // namespace velk::sdk::testing
