// A test app: speaks the app protocol to a core over a descriptor (Unix or
// TCP socket, pipes, an in-process pair) with its own Ed25519 key. Frames the
// core sends outside the request being waited for (pushes, other replies)
// are kept in arrival order for later inspection.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velk_test {

using bytes = std::vector<uint8_t>;

struct login_result {
  std::string status;  // "approved", "pending", "denied", or "" when the core closed
  std::string reason;
  bytes app_id;
  bytes core_key;            // the host id from the core's hello
  bool core_signed = false;  // the core's sig verified over the core-auth transcript
};

class app_client {
 public:
  // Owns the descriptors; read_fd may equal write_fd. The key comes from
  // the seed (32 bytes), or from a random one when it is empty.
  app_client(int read_fd, int write_fd, std::string name, bytes seed = {});
  ~app_client();
  app_client(const app_client&) = delete;
  app_client& operator=(const app_client&) = delete;

  static int connect_unix(const std::string& path);
  static int connect_tcp(uint16_t port);

  void send_raw(const bytes& data);
  void send_preamble();
  void send_frame(const bytes& payload);
  // The next frame, or nothing after timeout or at the end of the stream.
  std::optional<bytes> read_frame(int timeout_ms = 5000);
  // True once the core has closed the stream (reads give end of file).
  bool closed_by_core(int timeout_ms = 5000);

  // Preamble, hello, auth; waits for the result and, when approved, the
  // ready signal (which is consumed), each for at most timeout_ms.
  login_result login(const std::vector<std::string>& protocols = {}, bool admin = false,
                     int timeout_ms = 5000);

  // Sends {op, args, id} and returns the first reply with that id (ack, err
  // or sig); other frames are queued in pushes().
  bytes call(const std::string& op, const bytes& args = {});
  // Sends {op, args, id} without waiting; the id.
  int32_t send_request(const std::string& op, const bytes& args = {});
  // The next frame with the given reply key and id, queuing others.
  std::optional<bytes> await(const char* key, int32_t id, int timeout_ms = 5000);
  // The next queued or arriving frame that is not a reply to a call.
  std::optional<bytes> next_push(int timeout_ms = 5000);
  int32_t last_id() const { return next_id_ - 1; }

  // Runs before every wait for input: an in-process core serves its slots
  // here instead of on a loop of its own.
  std::function<void()> pump;

  const bytes& public_key() const { return public_key_; }
  const bytes& seed() const { return seed_; }
  int read_fd() const { return read_fd_; }

 private:
  int read_fd_;
  int write_fd_;
  std::string name_;
  bytes seed_;
  bytes public_key_;
  bytes private_key_;
  bytes inbox_;
  std::deque<bytes> pushes_;
  int32_t next_id_ = 1;
};

// Text and integer fields of a frame, by dotted path (the core's reader).
std::string text_at(const bytes& frame, const char* path);
std::optional<int64_t> int_at(const bytes& frame, const char* path);
bytes bytes_at(const bytes& frame, const char* path);

}  // namespace velk_test
