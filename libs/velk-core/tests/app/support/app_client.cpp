/*
 * Plays the app's side of the protocol: it frames CBOR payloads, signs in with an Ed25519 key and
 * matches replies to requests by id. Bytes from the descriptor collect in inbox_ until
 * read_frame() can cut a whole frame from them; await() hands back the frame it wants and parks
 * the rest in pushes_, where later await() and next_push() calls look first. login() reads frames
 * directly, so it has to come before any request. Failures show up as empty results, not
 * exceptions.
 */
#include "app_client.h"

#include <arpa/inet.h>
#include <mbedtls/sha256.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "cbor_build.h"
#include "velk/core/app/app_format.h"
#include "velk/core/cbor.h"
#include "velk/core/ed25519.h"

namespace velk_test {

namespace {

// SHA-256 over the context, both nonces, both public keys and the name, joined without separators.
// Order matters, since each side must hash identical bytes for a signature to verify. The name
// varies in length and comes last, after the parts that are 32 bytes each in a normal handshake.
bytes transcript(const char* context, const bytes& core_nonce, const bytes& app_nonce,
                 const bytes& host_id, const bytes& app_key, const std::string& name) {
  bytes all(context, context + strlen(context));
  for (const bytes* part : {&core_nonce, &app_nonce, &host_id, &app_key}) {
    all.insert(all.end(), part->begin(), part->end());
  }
  all.insert(all.end(), name.begin(), name.end());
  bytes hash(32);
  mbedtls_sha256_ret(all.data(), all.size(), hash.data(), 0);
  return hash;
}

bytes random_bytes(size_t n) {
  static std::random_device rd;
  bytes out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rd());
  return out;
}

// A zero return alone does not count as a hit; the value must also have a valid type, or the field
// is treated as absent.
bool find(const bytes& frame, const char* path, velk_cbor_value* out) {
  velk_cbor_reader r;
  return velk_cbor_find(&r, frame.data(), frame.size(), path, out) == 0 &&
         velk_cbor_type(out) != VELK_CBOR_TYPE_INVALID;
}

}  // namespace

// A missing field, a failed copy and an empty string all give the same empty result.
std::string text_at(const bytes& frame, const char* path) {
  velk_cbor_value v;
  char buffer[4096];
  if (!find(frame, path, &v) || velk_cbor_copy_string(&v, buffer, sizeof buffer, nullptr) != 0) {
    return {};
  }
  return buffer;
}

std::optional<int64_t> int_at(const bytes& frame, const char* path) {
  velk_cbor_value v;
  int64_t n = 0;
  // The type is checked first, so a field of another type yields nothing rather than a number.
  if (!find(frame, path, &v) || velk_cbor_type(&v) != VELK_CBOR_TYPE_INTEGER ||
      velk_cbor_get_int64(&v, &n) != 0) {
    return std::nullopt;
  }
  return n;
}

bytes bytes_at(const bytes& frame, const char* path) {
  velk_cbor_value v;
  size_t n = 0;
  if (!find(frame, path, &v) || velk_cbor_type(&v) != VELK_CBOR_TYPE_BYTES ||
      velk_cbor_bytes_length(&v, &n) != 0) {
    return {};
  }
  // The length is asked for first to size the buffer, then the copy reports how many bytes it
  // wrote. An absent field and an empty byte string look alike to the caller.
  bytes out(n);
  if (velk_cbor_copy_bytes(&v, out.data(), out.size(), &n) != 0) return {};
  out.resize(n);
  return out;
}

app_client::app_client(int read_fd, int write_fd, std::string name, bytes seed)
    : read_fd_(read_fd), write_fd_(write_fd), name_(std::move(name)), seed_(std::move(seed)) {
  // A seed of any length other than 32 is replaced by a random one. A fixed 32-byte seed gives the
  // same key pair each time, so a test can come back as the same app.
  if (seed_.size() != 32) seed_ = random_bytes(32);
  public_key_.resize(32);
  private_key_.resize(64);
  ed25519_create_keypair(public_key_.data(), private_key_.data(), seed_.data());
}

app_client::~app_client() {
  // With a socket both members hold the same descriptor, which must be closed only once: a second
  // close could hit an unrelated descriptor that has reused the number.
  if (write_fd_ != read_fd_ && write_fd_ >= 0) close(write_fd_);
  if (read_fd_ >= 0) close(read_fd_);
}

int app_client::connect_unix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int app_client::connect_tcp(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void app_client::send_raw(const bytes& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = write(write_fd_, data.data() + sent, data.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    // Gives up silently, as tests write to streams the core may already have closed; the caller
    // notices on its next read.
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

void app_client::send_preamble() {
  send_raw({velk_app_wire::kMagic0, velk_app_wire::kMagic1, velk_app_wire::kProtocolFramed});
}

void app_client::send_frame(const bytes& payload) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  // The header is the version byte and the payload length in big-endian order: 300 bytes give 0,
  // 0, 1, 44, since 300 = 1 * 256 + 44.
  bytes frame{velk_app_wire::kFrameVersion, static_cast<uint8_t>(n >> 24),
              static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  frame.insert(frame.end(), payload.begin(), payload.end());
  send_raw(frame);
}

std::optional<bytes> app_client::read_frame(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Buffered bytes are examined before the clock, so a complete frame is returned even when no
    // time is left. One read can bring several frames or part of one; whatever follows the first
    // frame stays in inbox_ for the next call.
    if (inbox_.size() >= velk_app_wire::kHeaderSize) {
      uint32_t n = (uint32_t{inbox_[1]} << 24) | (uint32_t{inbox_[2]} << 16) |
                   (uint32_t{inbox_[3]} << 8) | inbox_[4];
      if (inbox_.size() >= velk_app_wire::kHeaderSize + n) {
        bytes payload(inbox_.begin() + velk_app_wire::kHeaderSize,
                      inbox_.begin() + velk_app_wire::kHeaderSize + n);
        inbox_.erase(inbox_.begin(), inbox_.begin() + velk_app_wire::kHeaderSize + n);
        return payload;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pump) pump();
    pollfd p{read_fd_, POLLIN, 0};
    // With a pump the core runs only when called from here, so the poll lasts 1 ms and the loop
    // comes round to serve it again. Without one, the core runs by itself and the poll can use all
    // the time left.
    int wait = pump ? 1 : static_cast<int>(left.count());
    if (poll(&p, 1, wait) <= 0) continue;
    uint8_t buffer[65536];
    ssize_t got = read(read_fd_, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return std::nullopt;
    inbox_.insert(inbox_.end(), buffer, buffer + got);
  }
}

// Data that arrives while waiting is thrown away, not added to inbox_, so frames still in flight
// cannot be read afterwards. A read error such as a connection reset also counts as closed.
bool app_client::closed_by_core(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pump) pump();
    pollfd p{read_fd_, POLLIN, 0};
    if (poll(&p, 1, pump ? 1 : 100) <= 0) continue;
    uint8_t buffer[65536];
    ssize_t got = read(read_fd_, buffer, sizeof buffer);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
  return false;
}

login_result app_client::login(const std::vector<std::string>& protocols, bool admin,
                                int timeout_ms) {
  login_result result;
  send_preamble();
  bytes app_nonce = random_bytes(32);
  send_frame(cb::map({{"hello", cb::map({{"pubkey", cb::blob(public_key_)},
                                         {"nonce", cb::blob(app_nonce)},
                                         {"name", cb::text(name_)}})}}));
  std::optional<bytes> hello = read_frame(timeout_ms);
  if (!hello) return result;
  result.core_key = bytes_at(*hello, "hello.pubkey");
  bytes core_nonce = bytes_at(*hello, "hello.nonce");

  // Both nonces and the core's key enter the hash, so signing has to wait for the core's hello.
  bytes hash = transcript(velk_app_wire::kAppAuthContext, core_nonce, app_nonce, result.core_key,
                          public_key_, name_);
  bytes sig(64);
  ed25519_sign(sig.data(), hash.data(), hash.size(), private_key_.data());
  bytes list = cb::head(4, protocols.size());
  for (const std::string& p : protocols) list = cb::cat(list, cb::text(p));
  send_frame(cb::map({{"auth", cb::map({{"sig", cb::blob(sig)}})},
                      {"protocols", list},
                      {"permissions", cb::map({{"admin", cb::boolean(admin)}})}}));
  std::optional<bytes> reply = read_frame(timeout_ms);
  if (!reply) return result;
  result.status = text_at(*reply, "auth.status");
  result.reason = text_at(*reply, "auth.reason");
  result.app_id = bytes_at(*reply, "auth.appId");
  bytes core_sig = bytes_at(*reply, "auth.sig");
  // Same fields under a different context, so the app's own signature cannot pass as the core's.
  bytes core_hash = transcript(velk_app_wire::kCoreAuthContext, core_nonce, app_nonce,
                               result.core_key, public_key_, name_);
  // The sizes are tested first because the verifier reads 64 and 32 bytes through bare pointers,
  // and a missing field leaves an empty vector.
  result.core_signed = core_sig.size() == 64 && result.core_key.size() == 32 &&
                       ed25519_verify(core_sig.data(), core_hash.data(), core_hash.size(),
                                      result.core_key.data()) == 1;
  // Only an approved app waits for the ready signal. Taking it here keeps it out of later await()
  // and next_push() results, and its absence changes the status so that a check for "approved"
  // fails.
  if (result.status == "approved") {
    std::optional<bytes> ready = read_frame(timeout_ms);
    if (!ready || text_at(*ready, "signal") != "ready") result.status = "approved-without-ready";
  }
  return result;
}

int32_t app_client::send_request(const std::string& op, const bytes& args) {
  int32_t id = next_id_++;
  // Empty args leave the key out altogether; otherwise they are inserted as they are and must
  // already be encoded CBOR.
  if (args.empty()) {
    send_frame(cb::map({{"op", cb::text(op)}, {"id", cb::uint(static_cast<uint64_t>(id))}}));
  } else {
    send_frame(cb::map(
        {{"op", cb::text(op)}, {"args", args}, {"id", cb::uint(static_cast<uint64_t>(id))}}));
  }
  return id;
}

std::optional<bytes> app_client::await(const char* key, int32_t id, int timeout_ms) {
  // A null key accepts any of the three reply kinds. A frame lacking the key yields no integer,
  // which never equals an id.
  auto matches = [&](const bytes& frame) {
    for (const char* k : {"ack", "err", "sig"}) {
      if ((key == nullptr || strcmp(key, k) == 0) && int_at(frame, k) == id) return true;
    }
    return false;
  };
  // The reply may have been set aside while another id was awaited: waiting for 2 first queues the
  // reply to 1, and it is found here.
  for (auto it = pushes_.begin(); it != pushes_.end(); ++it) {
    if (!matches(*it)) continue;
    bytes frame = *it;
    pushes_.erase(it);
    return frame;
  }
  for (;;) {
    // The timeout starts afresh for each frame, so a run of other frames can stretch the total
    // wait beyond timeout_ms.
    std::optional<bytes> frame = read_frame(timeout_ms);
    if (!frame) return std::nullopt;
    if (matches(*frame)) return frame;
    pushes_.push_back(*frame);
  }
}

bytes app_client::call(const std::string& op, const bytes& args) {
  int32_t id = send_request(op, args);
  // No reply in time gives an empty vector, in which every field lookup comes back empty.
  return await(nullptr, id).value_or(bytes{});
}

std::optional<bytes> app_client::next_push(int timeout_ms) {
  // Queued frames arrived before anything still in the stream, so taking them first keeps arrival
  // order.
  if (!pushes_.empty()) {
    bytes front = pushes_.front();
    pushes_.pop_front();
    return front;
  }
  return read_frame(timeout_ms);
}

}  // namespace velk_test
