// Checks one write of a core-to-core link, as the targets that play the far
// end of a link see it. Before the keys are cut only the raw handshake
// values go out (session hello, hello, DH reply, DH public), each at its
// exact size; afterwards every write is one whole frame that opens under the
// link's out key and current nonce (the core counts the nonce up only once
// the write returns), and a running link's messages are single well-formed
// CBOR items within the wrapping buffer.
#pragma once

#include <mbedtls/gcm.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "velk/core/cbor.h"
#include "velk/core/net/connection.h"
#include "velk/core/net/handshake_format.h"
#include "velk/core/net/messages.h"
#include "velk/core/relay/relay_format.h"

namespace velk_fuzz {

inline bool open_frame(const std::array<uint8_t, velk_c2c::kKeySize>& key,
                       const std::array<uint8_t, velk_c2c::kNonceSize>& nonce, const uint8_t* sealed, size_t length,
                       std::vector<uint8_t>* plain) {
  using namespace velk_c2c;
  if (length < kTagSize) return false;
  const size_t n = length - kTagSize;
  plain->resize(n);
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  bool ok = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key.data(), 128) == 0 &&
            mbedtls_gcm_auth_decrypt(&gcm, n, nonce.data(), kNonceSize, nullptr, 0, sealed + n, kTagSize, sealed,
                                     plain->data()) == 0;
  mbedtls_gcm_free(&gcm);
  return ok;
}

inline void check_link_write(const velk_connection* conn, const uint8_t* data, size_t length) {
  using namespace velk_c2c;
  bool keyed = false;
  for (uint8_t b : conn->out_key) keyed = keyed || b != 0;
  if (!keyed) {
    check(length == kHelloSize || length == kServerReplySize || length == kClientPublicSize ||
              length == velk_relay::kSessionHelloSize,
          "a raw handshake write has its exact size");
    return;
  }
  const bool running = conn->protocol_state == VELK_PS_VELK_RUNNING;
  const size_t header = running ? kRunningHeaderSize : kHandshakeHeaderSize;
  check(length >= header + kTagSize, "a frame holds a header and a tag");
  const size_t body = running ? (size_t{data[1]} << 24 | size_t{data[2]} << 16 | size_t{data[3]} << 8 | data[4])
                              : (size_t{data[0]} << 8 | data[1]);
  check(body == length - header, "a frame is written whole with its length");
  if (running) check(data[0] == kRunningHeader, "a running frame starts with its header byte");
  std::vector<uint8_t> plain;
  check(open_frame(conn->out_key, conn->out_nonce, data + header, body, &plain), "a frame opens under the link's key");
  if (running) {
    check(plain.size() <= kVelkWrapBuffer, "a message within the wrapping buffer");
    check(velk_cbor_item_length(plain.data(), plain.size()) == plain.size(), "a message is one whole CBOR item");
  }
}

}  // namespace velk_fuzz
