// The core's app slot receive path against the core context: preamble,
// framing, login and the RPC frames every app operation reads, fed through
// one slot byte by byte or in chunks.
//
// The first input byte sets the run:
//   bit 0  log in first (preamble, hello and a correctly signed auth made
//          here, so the stream reaches the logged-in frames)
//   bit 1  ask for admin rights at login
//   bit 2  the core approves every app (-Q); otherwise the usual decisions
//   bit 3  the rest is pieces (length byte, payload) that are framed here;
//          otherwise it is the raw stream
//   bits 4-7  chunk size: 0 byte by byte, else n * 13 bytes per call
// Every frame the core writes back must be a whole frame of one well-formed
// CBOR item, and once the app is gone nothing of it may stay open.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "scratch_dir.h"
#include "velk/core/app/app_admin_requests.h"
#include "velk/core/app/app_auth.h"
#include "velk/core/app/app_format.h"
#include "velk/core/app/app_registry.h"
#include "velk/core/app/app_rpc.h"
#include "velk/core/app/app_slots.h"
#include "velk/core/app/app_store.h"
#include "velk/core/app/app_transports.h"
#include "velk/core/cbor.h"
#include "velk/core/config.h"
#include "velk/core/core.h"
#include "velk/core/ed25519.h"
#include "velk/core/identity/identity_db.h"
#include "velk/core/identity/request_store.h"
#include "velk/core/identity_service.h"
#include "velk/core/platform.h"
#include "velk/core/rpc_server.h"
#include "velk/core/services.h"

using velk_fuzz::check;
namespace wire = velk_app_wire;
using bytes = std::vector<uint8_t>;

namespace {

int quiet(const char*, va_list) { return 0; }

constexpr const char* kAppName = "fuzz-app";

struct app_key {
  uint8_t pub[32];
  uint8_t priv[64];
  app_key() {
    uint8_t seed[32];
    memset(seed, 0x5a, sizeof seed);
    ed25519_create_keypair(pub, priv, seed);
  }
};

bytes framed(const uint8_t* payload, size_t length) {
  bytes out{wire::kFrameVersion, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  out.insert(out.end(), payload, payload + length);
  return out;
}

// The app's end of the slot: drains what the core wrote and checks each frame.
class app_end {
 public:
  explicit app_end(int fd) : fd_(fd) {}

  void drain() {
    uint8_t buffer[65536];
    for (;;) {
      ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      pending_.insert(pending_.end(), buffer, buffer + n);
    }
    size_t at = 0;
    while (pending_.size() - at >= wire::kHeaderSize) {
      const uint8_t* h = pending_.data() + at;
      check(h[0] == wire::kFrameVersion, "the core writes its frame version");
      const uint32_t n = (uint32_t{h[1]} << 24) | (uint32_t{h[2]} << 16) | (uint32_t{h[3]} << 8) | h[4];
      check(n > 0 && n <= wire::kMaxPayload, "the core's frames are within the payload limit");
      if (pending_.size() - at - wire::kHeaderSize < n) break;
      const uint8_t* payload = h + wire::kHeaderSize;
      check(velk_cbor_item_length(payload, n) == n, "every frame to an app is one whole item");
      last_.assign(payload, payload + n);
      at += wire::kHeaderSize + n;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  const bytes& last() const { return last_; }

 private:
  int fd_;
  bytes pending_;
  bytes last_;
};

// Feeds the stream to the slot in chunks, draining the app's end after each;
// stops once the slot closes or is gone.
void feed(velk_core* core, int slot, app_end& app, const uint8_t* data, size_t size, size_t chunk) {
  const velk_app_slot* s = velk_app_slot_at(slot);
  for (size_t at = 0; at < size && s->connected && s->rx_state != VELK_APP_RX_CLOSING;) {
    const size_t n = std::min(chunk, size - at);
    velk_app_slot_input(core, slot, data + at, n);
    at += n;
    if (s->connected && velk_app_slot_queued(slot) > 0) velk_app_slot_flush(slot);
    app.drain();
  }
}

void log_in(velk_core* core, int slot, app_end& app, bool admin) {
  static const app_key key;
  const uint8_t preamble[] = {wire::kMagic0, wire::kMagic1, wire::kProtocolFramed};
  feed(core, slot, app, preamble, sizeof preamble, sizeof preamble);

  uint8_t app_nonce[32];
  memset(app_nonce, 0x33, sizeof app_nonce);
  uint8_t buffer[512];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  velk_cbor_open_map(&w, "hello");
  velk_cbor_append_bytes(&w, "pubkey", key.pub, sizeof key.pub);
  velk_cbor_append_bytes(&w, "nonce", app_nonce, sizeof app_nonce);
  velk_cbor_append_string(&w, "name", kAppName);
  velk_cbor_close_map(&w);
  bytes hello = framed(buffer, velk_cbor_writer_finish(&w));
  feed(core, slot, app, hello.data(), hello.size(), hello.size());

  // The transcript as the core computes it, with the nonce it just sent.
  velk_app_auth_slot login{};
  velk_cbor_reader r;
  velk_cbor_value nonce;
  const bytes& reply = app.last();
  check(velk_cbor_find(&r, reply.data(), reply.size(), "hello.nonce", &nonce) == 0 &&
            velk_cbor_copy_bytes(&nonce, login.core_nonce, 32, nullptr) == 0,
        "the core answers hello with its nonce");
  memcpy(login.app_nonce, app_nonce, 32);
  memcpy(login.app_pubkey, key.pub, 32);
  snprintf(login.app_name, sizeof login.app_name, "%s", kAppName);
  uint8_t transcript[32], sig[64];
  velk_app_auth_transcript(core, &login, wire::kAppAuthContext, transcript);
  ed25519_sign(sig, transcript, sizeof transcript, key.priv);

  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  velk_cbor_open_map(&w, "auth");
  velk_cbor_append_bytes(&w, "sig", sig, sizeof sig);
  velk_cbor_close_map(&w);
  velk_cbor_open_array(&w, "protocols");
  velk_cbor_append_text_item(&w, "notes");
  velk_cbor_close_array(&w);
  velk_cbor_open_map(&w, "permissions");
  velk_cbor_append_bool(&w, "admin", admin ? 1 : 0);
  velk_cbor_close_map(&w);
  bytes auth = framed(buffer, velk_cbor_writer_finish(&w));
  feed(core, slot, app, auth.data(), auth.size(), auth.size());
}

void forget_everything(velk_core* core) {
  for (int i = 0; i < kVelkAppSlots; ++i) velk_app_slot_drop(core, i);
  velk_app_slots_reset();
  velk_app_auth_reset();
  velk_app_registry_reset();
  velk_app_perms_reset();
  velk_admin_requests_reset();
  velk_app_transports_reset();
  velk_fuzz::scratch_dir::get().clear();
  velk_identity_db_reload(velk_core_identities(core));
  velk_core_requests(core)->list.clear();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velk_platform_install_defaults();
  velk_platform_set_printf(quiet);
  velk_fuzz::scratch_dir::get().enter();
  velk_core* core = velk_core_get();
  core->services = velk_make_idle_services();
  uint8_t seed[32];
  memset(seed, 0x11, sizeof seed);
  velk_host_key_from_seed(core, seed);
  snprintf(core->host_name, sizeof core->host_name, "%s", "fuzz-host");
  check(velk_app_slots_allocate_rings() == 0, "slot rings");
  velk_core_app_rpc_init(core);
  velk_identity_service_load(core);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velk_core* core = velk_core_get();
  velk_fuzz::input_reader in(data, size);
  const uint8_t mode = in.byte();
  const size_t chunk = (mode >> 4) == 0 ? 1 : (mode >> 4) * 13u;
  core->approve_all = (mode & 4) ? 1 : 0;

  int pair[2];
  check(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0, "socket pair");
  fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
  const int slot = velk_app_slot_take(pair[0], -1);
  check(slot >= 0, "a free slot");
  app_end app(pair[1]);

  if (mode & 1) {
    log_in(core, slot, app, (mode & 2) != 0);
    if (mode & 4) check(velk_app_slot_at(slot)->bound, "a signed login is approved under -Q");
  }
  if (mode & 8) {
    bytes stream;
    while (!in.empty()) {
      auto piece = in.piece();
      bytes f = framed(piece.data(), piece.size());
      stream.insert(stream.end(), f.begin(), f.end());
    }
    feed(core, slot, app, stream.data(), stream.size(), chunk);
  } else {
    auto rest = in.rest();
    feed(core, slot, app, rest.data(), rest.size(), chunk);
  }

  forget_everything(core);
  check(core->app_server->open.empty(), "nothing of a departed app stays open");
  for (int i = 0; i < kVelkAppRegistrySize; ++i) {
    check(!velk_app_entry_in_use(&velk_app_registry(core)[i]), "the registry is empty again");
  }
  close(pair[1]);
  return 0;
}
