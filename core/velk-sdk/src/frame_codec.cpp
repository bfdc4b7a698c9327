/*
 * Reads and writes frames on a socket: a version byte, a 32-bit big-endian body length, then a
 * CBOR body. Reading checks version and length before it makes room for the body, and can be held
 * to a deadline on a given Clock. FrameWriter adds a lock around writing, so frames from several
 * threads do not mix. After an error partway through a frame the stream no longer stands at a
 * frame start and cannot be read or written further in step.
 */
#include "velk/sdk/frame_codec.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "velk/cbor/codec.h"
#include "velk/sdk/frame_format.h"

namespace velk::sdk {

namespace {

// `at` decides when the read ends; `budget` only goes into the timeout error. The clock is
// borrowed and must outlive the read.
struct ReadDeadline {
  Clock* clock;
  Clock::time_point at;
  std::chrono::milliseconds budget;
};

// Waits until `fd` is readable; Timeout once the deadline has passed. Polls
// in short slices so a test clock that jumps is noticed.
Result<void, SdkError> wait_readable(int fd, const ReadDeadline& d) {
  constexpr int kSliceMs = 10;
  for (;;) {
    // Checked before each poll, so a deadline already past gives Timeout even when data is
    // waiting.
    if (d.clock->now() >= d.at) return err(SdkError::timeout(d.budget));
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, kSliceMs);
    // poll() also answers above 0 for a hang-up or a socket error; the recv() that follows reports
    // those.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return err(SdkError::io_errno(errno));
  }
}

Result<void, SdkError> recv_exact(int fd, uint8_t* out, std::size_t size,
                                  const std::optional<ReadDeadline>& deadline) {
  std::size_t got = 0;
  while (got < size) {
    // The deadline is one point in time for the whole read, so a peer that sends single bytes
    // gains no extra time.
    if (deadline) {
      auto ready = wait_readable(fd, *deadline);
      if (!ready) return ready;
    }
    const ssize_t n = ::recv(fd, out + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(SdkError::io_errno(errno));
    }
    // The request is never empty here, so 0 means the peer has closed its side, between frames or
    // inside one.
    if (n == 0) return err(SdkError::io_short_read());
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// Header and body of one frame; CborEncode when the value cannot be encoded
// or its body does not fit the 32-bit length field.
Result<std::vector<uint8_t>, SdkError> encode_body(const cbor::Value& value) {
  auto body = cbor::encode(value);
  if (!body) return err(SdkError::cbor_encode(body.error()));
  if (body->size() > std::numeric_limits<uint32_t>::max()) {
    return err(SdkError::cbor_encode("frame body does not fit a 32-bit length"));
  }
  return std::move(body).value();
}

std::array<uint8_t, frame_format::kHeaderSize> header_for(std::size_t body_size) {
  // encode_body() has refused larger sizes, so the cast loses nothing. A body of 300 bytes,
  // 0x0000012C, gives the length bytes 00 00 01 2C.
  const auto n = static_cast<uint32_t>(body_size);
  return {frame_format::kVersion, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
          static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

Result<void, SdkError> write_frame_bytes(int fd, const std::vector<uint8_t>& body) {
  const auto header = header_for(body.size());
  // Header and body are separate sends, so nothing else may write in between: FrameWriter holds
  // its lock, and callers of write_frame() must see to it themselves.
  auto sent = send_all(fd, header.data(), header.size());
  if (!sent) return sent;
  return send_all(fd, body.data(), body.size());
}

}  // namespace

Result<void, SdkError> send_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of a SIGPIPE, which by default
    // ends the process. send() may take only a part, hence the loop.
    const ssize_t n = ::send(fd, p + done, size - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(SdkError::io_errno(errno));
    }
    if (n == 0) return err(SdkError::io_short_write());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

Result<cbor::Value, SdkError> read_frame_impl(int fd, const std::optional<ReadDeadline>& deadline) {
  std::array<uint8_t, frame_format::kHeaderSize> header{};
  auto got = recv_exact(fd, header.data(), header.size(), deadline);
  if (!got) return err(std::move(got).error());
  if (header[0] != frame_format::kVersion) return err(SdkError::bad_version(header[0]));
  // Widened before the shift: a plain byte would become a signed int, and 0x80 or more shifted by
  // 24 would run into the sign bit.
  const uint32_t length = (uint32_t{header[1]} << 24) | (uint32_t{header[2]} << 16) |
                          (uint32_t{header[3]} << 8) | uint32_t{header[4]};
  // Checked before the allocation, so a header alone cannot make the reader reserve up to 4 GiB.
  if (length > frame_format::kMaxBody) return err(SdkError::oversized_frame(length));
  std::vector<uint8_t> body(length, 0);
  got = recv_exact(fd, body.data(), body.size(), deadline);
  if (!got) return err(std::move(got).error());
  auto value = cbor::decode(body, cbor::DecodeOptions{frame_format::kMaxDepth});
  if (!value) return err(SdkError::cbor_decode(value.error().message()));
  return std::move(value).value();
}

}  // namespace

Result<cbor::Value, SdkError> read_frame(int fd) { return read_frame_impl(fd, std::nullopt); }

Result<cbor::Value, SdkError> read_frame_until(int fd, Clock& clock, Clock::time_point deadline,
                                               std::chrono::milliseconds budget) {
  return read_frame_impl(fd, ReadDeadline{&clock, deadline, budget});
}

Result<void, SdkError> write_frame(int fd, const cbor::Value& value) {
  auto body = encode_body(value);
  if (!body) return err(std::move(body).error());
  return write_frame_bytes(fd, *body);
}

FrameWriter::~FrameWriter() {
  // A destructor should not panic, so a failed lock is tested here instead of using
  // lock_or_panic().
  auto fd = fd_.lock();
  if (fd && **fd >= 0) ::close(**fd);
}

Result<void, SdkError> FrameWriter::send(const cbor::Value& frame) {
  // Held until the last byte is out, so replace() cannot close the descriptor in the middle of a
  // frame.
  auto fd = fd_.lock_or_panic("writer poisoned");
  auto body = encode_body(frame);
  if (!body) return err(std::move(body).error());
  return write_frame_bytes(*fd, *body);
}

// Takes ownership of `new_fd`, and waits for a send in progress before it closes the old
// descriptor.
void FrameWriter::replace(int new_fd) {
  auto fd = fd_.lock_or_panic("writer poisoned");
  if (*fd >= 0) ::close(*fd);
  *fd = new_fd;
}

}  // namespace velk::sdk
