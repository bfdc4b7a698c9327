// What the two ends of a swap write: the token that names a relay connection
// on the uTP stream, and the last frame that ends the relay stream.
#include <mbedtls/gcm.h>
#include <mbedtls/sha256.h>

#include <cstring>

#include "velk/core/ice/ice_upgrade.h"
#include "velk/core/net/connection.h"
#include "velk/core/platform.h"

using namespace velk_c2c;

std::array<uint8_t, 8> velk_swap_token(const velk_connection* conn) {
  uint8_t mixed[kKeySize];
  for (size_t i = 0; i < kKeySize; ++i) mixed[i] = conn->in_key[i] ^ conn->out_key[i];
  uint8_t digest[32];
  mbedtls_sha256_ret(mixed, sizeof mixed, digest, 0);
  std::array<uint8_t, 8> token{};
  std::memcpy(token.data(), digest, token.size());
  return token;
}

int velk_connection_send_last_frame(velk_connection* conn) {
  if (conn->context_state != VELK_CTX_CONNECTED || conn->send == nullptr) return -1;
  // The last frame follows everything already handed to the relay.
  if (conn->output_blocked || !conn->pending.empty()) return -1;
  std::vector<uint8_t> frame(kRunningHeaderSize + kTagSize);
  frame[0] = kRunningHeader | kFlagLastFrame;
  frame[4] = static_cast<uint8_t>(kTagSize);
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  int rc = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, conn->out_key.data(), 128);
  if (rc == 0) {
    rc = mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, 0, conn->out_nonce.data(), kNonceSize, nullptr, 0,
                                   nullptr, nullptr, kTagSize, frame.data() + kRunningHeaderSize);
  }
  mbedtls_gcm_free(&gcm);
  if (rc != 0) return -1;
  int taken = conn->send(conn, frame.data(), frame.size());
  if (taken < 0) return -1;
  velk_nonce_increment(conn->out_nonce.data());
  conn->bytes_out += static_cast<uint32_t>(taken);
  if (static_cast<size_t>(taken) < frame.size()) {
    // The tail goes out on the relay before this side writes on uTP.
    conn->pending = std::move(frame);
    conn->pending_written = static_cast<size_t>(taken);
    conn->output_blocked = true;
  }
  return 0;
}
