// Key schedule, nonces and the AES-128-GCM frames of a core-to-core link.
#include <mbedtls/sha256.h>

#include <cstring>

#include "frame_cipher.h"
#include "velk/core/net/connection.h"
#include "velk/core/platform.h"

using namespace velk_c2c;

namespace {

// Writes the SHA-256 of the label followed by the kDhSize bytes of the secret. The label goes in
// without its terminating zero, so both ends must hash the same characters and nothing more.
void hash_labelled(const char* label, const uint8_t* secret, uint8_t out[32]) {
  mbedtls_sha256_context sha;
  mbedtls_sha256_init(&sha);
  // The 0 selects SHA-256; a 1 would select SHA-224 and its shorter digest.
  mbedtls_sha256_starts_ret(&sha, 0);
  mbedtls_sha256_update_ret(&sha, reinterpret_cast<const unsigned char*>(label), std::strlen(label));
  mbedtls_sha256_update_ret(&sha, secret, kDhSize);
  mbedtls_sha256_finish_ret(&sha, out);
  mbedtls_sha256_free(&sha);
}

}  // namespace

// Counts up the bytes from index 4 to the end as one big-endian number and leaves the first four
// bytes as the key schedule set them. The loop goes on to the next byte only on a carry: an ending
// of 00 ff becomes 01 00.
void velk_nonce_increment(uint8_t nonce[kNonceSize]) {
  for (int i = static_cast<int>(kNonceSize) - 1; i >= 4; --i) {
    if (++nonce[i] != 0) return;
  }
}

// Both ends cut the same secret, so the halves are crossed by direction. The dialling end sends
// with key 1 and nonce 1 and receives with key 2 and nonce 2; the answering end does the reverse.
// Without the swap neither end could open the other's frames.
void velk_connection_cut_keys(velk_connection* conn, const uint8_t secret[kDhSize]) {
  const bool client = conn->outgoing;
  std::memcpy(conn->out_key.data(), secret + (client ? kSecretKey1 : kSecretKey2), kKeySize);
  std::memcpy(conn->out_nonce.data(), secret + (client ? kSecretNonce1 : kSecretNonce2), kNonceSize);
  std::memcpy(conn->in_key.data(), secret + (client ? kSecretKey2 : kSecretKey1), kKeySize);
  std::memcpy(conn->in_nonce.data(), secret + (client ? kSecretNonce2 : kSecretNonce1), kNonceSize);
}

// Unlike the keys, the two hashes do not depend on who dialled: ends that share a secret get the
// same pair.
void velk_connection_compute_hashes(velk_connection* conn, const uint8_t secret[kDhSize]) {
  hash_labelled("client", secret, conn->client_hash.data());
  hash_labelled("server", secret, conn->server_hash.data());
}

// Opens one frame whose tag is passed apart from the ciphertext. Returns 0 on success; each
// failure returns 1 and sets the protocol state back to VELK_PS_INITIAL.
int velk_connection_decrypt(velk_connection* conn, const uint8_t* ciphertext, size_t cipher_length,
                            const uint8_t* tag, uint8_t* output, size_t output_size) {
  // GCM plaintext is exactly as long as its ciphertext, so this test before opening is enough to
  // keep the output in bounds.
  if (cipher_length > output_size) {
    velk_log("Would overwrite buffer bounds. Stop. cipherlen %i plainlen %i", static_cast<int>(cipher_length),
             static_cast<int>(output_size));
    conn->protocol_state = VELK_PS_INITIAL;
    return 1;
  }
  velk_gcm_result rc = velk_gcm_open(conn->in_gcm, conn->in_key.data(), conn->in_nonce.data(), ciphertext,
                                     cipher_length, tag, output);
  if (rc == velk_gcm_result::auth_failed) {
    velk_log("Auth tag check fail");
    conn->protocol_state = VELK_PS_INITIAL;
    return 1;
  }
  if (rc != velk_gcm_result::ok) {
    velk_log("Decrypting failed, ret=%x", static_cast<unsigned>(rc));
    conn->protocol_state = VELK_PS_INITIAL;
    return 1;
  }
  // Only an opened frame moves the nonce. The sender steps its own once per frame too, and if the
  // two counts drift apart the next tag check fails.
  velk_nonce_increment(conn->in_nonce.data());
  return 0;
}

// Seals the plaintext and hands header, ciphertext and tag to the transport as one frame. Returns
// 0 when all of it was taken, -3 when a tail is left pending, -4 when the transport refused it and
// 1 for other failures.
int velk_connection_encrypt_and_send(velk_connection* conn, const uint8_t* plaintext, size_t length) {
  const bool running = conn->protocol_state == VELK_PS_VELK_RUNNING;
  const size_t header = running ? kRunningHeaderSize : kHandshakeHeaderSize;
  const size_t body = length + kTagSize;
  // The length field of a handshake frame has two bytes and counts the tag as well as the
  // plaintext.
  if (!running && body > kMaxHandshakeFrame) {
    velk_log("Memory allocation fail: %d", static_cast<int>(body));
    return 1;
  }
  if (running && body > UINT32_MAX) return 1;
  const size_t size = header + body;
  // The buffer only grows and is reused, so a steady flow of frames does not allocate each time.
  if (conn->seal_buffer.size() < size) conn->seal_buffer.resize(size);
  uint8_t* frame = conn->seal_buffer.data();
  if (running) {
    frame[0] = kRunningHeader;
    // The length is big-endian: a body of 300 bytes is written as 00 00 01 2c.
    for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<uint8_t>(body >> (24 - 8 * i));
  } else {
    frame[0] = static_cast<uint8_t>(body >> 8);
    frame[1] = static_cast<uint8_t>(body);
  }
  velk_gcm_result sealed = velk_gcm_seal(conn->out_gcm, conn->out_key.data(), conn->out_nonce.data(), plaintext,
                                         length, frame + header, frame + header + length);
  if (sealed == velk_gcm_result::key_failed) {
    velk_log("Set key failed (out)");
    return 1;
  }
  if (sealed != velk_gcm_result::ok) {
    velk_log("Encryption fail");
    return 1;
  }
  if (conn->send == nullptr) {
    velk_log("Can't send, the connection's send function is NULL");
    return 1;
  }
  int taken = conn->send(conn, frame, size);
  // The nonce has not moved yet at this point, so a refused frame leaves it in step with the peer.
  if (taken < 0) return -4;
  // A partly taken frame counts too: its tail belongs to the same sealed frame, so the next one
  // needs a new nonce.
  velk_nonce_increment(conn->out_nonce.data());
  conn->bytes_out += static_cast<uint32_t>(taken);
  if (static_cast<size_t>(taken) == size) return 0;
  if (!conn->pending.empty()) {
    velk_log("Error there was stuff in output buffer when trying to set it..!");
  }
  // The whole frame is kept with an offset, as the next seal overwrites seal_buffer. If 40 of 100
  // bytes were taken, pending holds all 100 and pending_written is 40.
  conn->pending.assign(frame, frame + size);
  conn->pending_written = static_cast<size_t>(taken);
  conn->output_blocked = true;
  return -3;
}
