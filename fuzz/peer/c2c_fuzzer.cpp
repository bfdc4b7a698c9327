// The core-to-core link of a real core context: one pool slot whose
// transport is this target. The core knows one local identity and one
// contact; the input plays the contact's core.
//
// The first input byte sets the run:
//   bits 0-2  where the link starts:
//             0  server waiting for the hello, raw bytes (hello, DH public)
//             1  client that sent its hello, raw bytes (DH reply, frames)
//             2  client waiting for the server's signature    } keys cut
//             3  server waiting for the client's signature    } from a
//             4  client waiting for the server's host info    } fixed
//             5  server waiting for the client's host info    } secret
//             6  client running, 7 server running             }
//   bit 3     a contact-request link
//   bits 4-7  raw runs: chunk size (n * 17 + 1 bytes per delivery)
// Raw runs feed the rest as it is. Keyed runs read steps: a control byte, a
// two-byte length and a plaintext, which is framed as the link's state
// wants and sealed under the fixed keys, so the input reaches past the tag
// check. Control bit 0 replaces the plaintext with the contact's signature
// of the hash the link expects, bit 1 spoils the tag, bit 2 marks a running
// frame as the last, bit 3 hands the bytes over unsealed.
//
// Besides not crashing: every write of the core passes check_link_write
// (link_writes.h); announced services keep their fields; a closed link
// leaves its slot free.
#include <mbedtls/gcm.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core_peer_target.h"
#include "fuzz_check.h"
#include "link_writes.h"
#include "velk/core/ed25519.h"
#include "velk/core/identity/identity_keys.h"
#include "velk/core/net/c2c.h"
#include "velk/core/net/connection.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/net/handshake_format.h"

using namespace velk_c2c;
using bytes = std::vector<uint8_t>;
using velk_fuzz::check;
using velk_fuzz::contact_keys;
using velk_fuzz::core_peer;
using velk_fuzz::kContactUid;
using velk_fuzz::kLocalUid;
using velk_fuzz::local_keys;

namespace {

const std::array<uint8_t, 32> kContactHost = velk_fuzz::filled(0x5E);

std::array<uint8_t, 32> signer_id(const velk_fuzz::key_pair& keys) {
  std::array<uint8_t, 32> id;
  velk_signer_id(keys.pub, id.data());
  return id;
}

// ---- the link's far end ----

struct far_end {
  std::array<uint8_t, kKeySize> key{};
  std::array<uint8_t, kNonceSize> nonce{};
};

far_end g_far;
velk_connection* g_conn = nullptr;

bytes seal(const uint8_t* plain, size_t length) {
  bytes out(length + kTagSize);
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  check(mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, g_far.key.data(), 128) == 0 &&
            mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, length, g_far.nonce.data(), kNonceSize, nullptr, 0,
                                      plain, out.data(), kTagSize, out.data() + length) == 0,
        "sealing a frame");
  mbedtls_gcm_free(&gcm);
  velk_nonce_increment(g_far.nonce.data());
  return out;
}

// The core's writes, checked as its far end sees them.
int capture(velk_connection* conn, const uint8_t* data, size_t length) {
  velk_fuzz::check_link_write(conn, data, length);
  return static_cast<int>(length);
}

bool live(velk_core* core, uint32_t cid) { return velk_core_connection_live(core, g_conn, cid); }

void check_link(velk_core* core, uint32_t cid) {
  if (!live(core, cid)) return;
  for (const velk_remote_service& s : g_conn->remote_services) {
    check(std::memchr(s.name, 0, sizeof s.name) != nullptr && std::memchr(s.protocol, 0, sizeof s.protocol) != nullptr,
          "announced services keep their fields");
  }
}

void deliver(velk_core* core, velk_tcp_pool* pool, uint32_t cid, const uint8_t* data, size_t length) {
  if (core_peer::deliver(core, pool, g_conn, cid, data, length)) check_link(core, cid);
}

void cut_fixed_keys(velk_connection* conn) {
  uint8_t secret[kDhSize];
  for (size_t i = 0; i < kDhSize; ++i) secret[i] = static_cast<uint8_t>(i * 7 + 3);
  velk_connection_cut_keys(conn, secret);
  velk_connection_compute_hashes(conn, secret);
  g_far.key = conn->in_key;
  g_far.nonce = conn->in_nonce;
}

constexpr uint32_t kKeyedStates[] = {
    VELK_PS_ID_VERIFY_SEND_CLIENT_HASH,       VELK_PS_SERVER_VERIFY_CLIENT_HASH, VELK_PS_VELK_HANDSHAKE,
    VELK_PS_SERVER_VELK_HANDSHAKE_READ_REPLY, VELK_PS_VELK_RUNNING,             VELK_PS_VELK_RUNNING,
};

}  // namespace

void play_peer_input(velk_core* core, velk_tcp_pool* pool, const uint8_t* data, size_t size) {
  velk_fuzz::input_reader in(data, size);
  const uint8_t mode = in.byte();
  const int start = mode & 7;
  const bool client = start == 1 || start == 2 || start == 4 || start == 6;

  g_conn = pool->init_connection(kLocalUid.data(), kContactUid.data());
  check(g_conn != nullptr, "a free slot");
  const uint32_t cid = g_conn->cid;
  g_conn->send = capture;
  g_conn->contact_request = (mode & 8) != 0;
  g_conn->outgoing = client;
  g_conn->luid = kLocalUid;
  g_conn->ruid = kContactUid;
  g_conn->rhid = kContactHost;
  g_conn->lsid = signer_id(local_keys());

  if (start == 0) {
    g_conn->transport_state = VELK_TS_SERVER_WAIT_INITIAL;
  } else if (start == 1) {
    velk_connection_send_client_hello(g_conn);
  } else {
    g_conn->rsid = signer_id(contact_keys());
    cut_fixed_keys(g_conn);
    g_conn->transport_state = VELK_TS_WAIT_FRAME_LEN;
    g_conn->protocol_state = kKeyedStates[start - 2];
    if (g_conn->protocol_state == VELK_PS_VELK_RUNNING) pool->mark_connected(g_conn);
  }

  if (start < 2) {
    const size_t chunk = static_cast<size_t>(mode >> 4) * 17 + 1;
    auto rest = in.rest();
    for (size_t at = 0; at < rest.size() && live(core, cid); at += chunk) {
      const size_t n = std::min(chunk, rest.size() - at);
      bytes piece(rest.begin() + static_cast<std::ptrdiff_t>(at), rest.begin() + static_cast<std::ptrdiff_t>(at + n));
      deliver(core, pool, cid, piece.data(), piece.size());
    }
  } else {
    while (!in.empty() && live(core, cid)) {
      const uint8_t control = in.byte();
      const size_t length = size_t{in.byte()} << 8 | in.byte();
      auto piece = in.take(length);
      bytes plain(piece.begin(), piece.end());
      if (control & 8) {
        deliver(core, pool, cid, plain.data(), plain.size());
        continue;
      }
      if (control & 1) {
        const auto& hash = g_conn->outgoing ? g_conn->server_hash : g_conn->client_hash;
        plain.resize(kSignatureSize);
        ed25519_sign(plain.data(), hash.data(), hash.size(), contact_keys().priv);
      }
      bytes sealed = seal(plain.data(), plain.size());
      if (control & 2) sealed.back() ^= 0x01;
      bytes frame;
      if (g_conn->protocol_state == VELK_PS_VELK_RUNNING) {
        const size_t n = sealed.size();
        frame = {static_cast<uint8_t>(kRunningHeader | ((control & 4) ? kFlagLastFrame : 0)),
                 static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                 static_cast<uint8_t>(n)};
      } else {
        if (sealed.size() > kMaxHandshakeFrame) continue;
        frame = {static_cast<uint8_t>(sealed.size() >> 8), static_cast<uint8_t>(sealed.size())};
      }
      frame.insert(frame.end(), sealed.begin(), sealed.end());
      deliver(core, pool, cid, frame.data(), frame.size());
    }
  }

  if (live(core, cid)) pool->close(g_conn);
  core_peer::handle_events(core);
  check(!live(core, cid), "a closed link is gone");
  check(g_conn->context_state == VELK_CTX_FREE, "a closed link leaves its slot free");
  g_conn = nullptr;
}
