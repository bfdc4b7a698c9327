// Reading and writing app-protocol frames on a connected stream socket, and
// FrameWriter, the lock-guarded write half shared by every sender of a link.
#pragma once

#include <memory>

#include "velk/base/result.h"
#include "velk/cbor/value.h"
#include "velk/sdk/clock.h"
#include "velk/base/guarded.h"
#include "velk/sdk/sdk_error.h"

namespace velk::sdk {

// Reads one whole frame from `fd` (blocking) and decodes its first CBOR item.
// Io, BadVersion, OversizedFrame (both after the 5 header bytes only) or
// CborDecode (the whole body consumed, so the stream stays aligned).
Result<cbor::Value, SdkError> read_frame(int fd);

// read_frame that gives up with Timeout(`budget`) once `deadline` has passed
// on `clock` without a whole frame (checked between short polls).
Result<cbor::Value, SdkError> read_frame_until(int fd, Clock& clock, Clock::time_point deadline,
                                               std::chrono::milliseconds budget);

// Encodes and writes one frame straight to `fd`, without any lock: only for
// the login exchange, while nothing else writes to the socket.
Result<void, SdkError> write_frame(int fd, const cbor::Value& value);

// Writes all of `data` with MSG_NOSIGNAL, repeating interrupted calls.
Result<void, SdkError> send_all(int fd, const void* data, std::size_t size);

// Where RPC clients send frames. Implementations are thread-safe.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual Result<void, SdkError> send(const cbor::Value& frame) = 0;
};

// The shared write half of a link's socket. Owns its descriptor (closed when
// replaced or destroyed). Whole frames are written under the "writer" lock,
// so frames from different threads never interleave.
class FrameWriter final : public FrameSink {
 public:
  explicit FrameWriter(int fd) : fd_(fd) {}
  ~FrameWriter() override;
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  Result<void, SdkError> send(const cbor::Value& frame) override;
  // Closes the current descriptor and writes to `fd` from now on.
  void replace(int fd);

 private:
  Guarded<int> fd_;
};

}  // namespace velk::sdk
