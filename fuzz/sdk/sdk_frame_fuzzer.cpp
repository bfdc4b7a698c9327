// The app link's side of the app protocol: the frame reader, and the login
// exchange reading what a core sends. The first byte picks the mode; the rest
// is the byte stream from the core, delivered on a socket pair that then
// reaches its end. Frame mode: every frame read must write and read back to
// the same value. Hello mode: the login must end with an error or a status,
// never hang or accept a core whose signature it cannot have checked.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "velk/sdk/frame_codec.h"
#include "velk/sdk/frame_format.h"
#include "velk/sdk/hello.h"

using velk_fuzz::check;
namespace sdk = velk::sdk;

namespace {

// A socket pair whose reading end holds `bytes` followed by the end of stream.
struct loaded_socket {
  int read_end = -1;
  int write_end = -1;
  explicit loaded_socket(std::span<const uint8_t> bytes) {
    int pair[2];
    check(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0, "socket pair");
    read_end = pair[0];
    write_end = pair[1];
    if (!bytes.empty()) check(sdk::send_all(write_end, bytes.data(), bytes.size()).ok(), "load");
    shutdown(write_end, SHUT_WR);
  }
  ~loaded_socket() {
    close(read_end);
    close(write_end);
  }
};

void frames(std::span<const uint8_t> stream) {
  loaded_socket in(stream);
  for (int i = 0; i < 64; ++i) {
    auto frame = sdk::read_frame(in.read_end);
    if (!frame) return;
    int pair[2];
    check(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0, "socket pair");
    auto sent = sdk::write_frame(pair[1], *frame);
    if (sent) {
      auto back = sdk::read_frame(pair[0]);
      check(back.ok() && *back == *frame, "a frame read writes and reads back unchanged");
    }
    close(pair[0]);
    close(pair[1]);
  }
}

void hello(std::span<const uint8_t> stream) {
  loaded_socket in(stream);
  sdk::ConnectOptions options;
  static const sdk::ConnectCredential key = sdk::generate_signing_key();
  options.credential = key;
  options.protocols = {"notes"};
  bool approved = false;
  options.on_status = std::make_shared<sdk::StatusCallback>([&](const sdk::HandshakeStatus& s) {
    approved = approved || s.kind == sdk::HandshakeStatus::Kind::Approved;
  });
  auto result = sdk::authenticate_with_core(in.read_end, "fuzz", options);
  // Approval needs the core's signature over a transcript with the app's
  // fresh nonce: no canned stream can carry it.
  check(!approved, "no login is approved without the core's signature");
  check(!result.ok(), "no login completes without the core's signature");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;  // the socket buffer holds the whole stream
  velk_fuzz::input_reader in(data, size);
  if (in.byte() & 1) {
    hello(in.rest());
  } else {
    frames(in.rest());
  }
  return 0;
}
