/*
 * Encrypts and authenticates single frames with AES-128-GCM through OpenSSL's EVP calls. Sealing
 * and opening share their steps: start() readies a context for the key, nonce and direction,
 * update() passes the bytes through, and the tag is then read out or checked. The context sits
 * behind the caller's velk_gcm_ptr and is carried from frame to frame, so the key is set up again
 * only when key or direction changes. The overloads without a context make one for a single call.
 */
#include "frame_cipher.h"

#include <openssl/evp.h>

#include <cstring>

#include "velk/core/net/handshake_format.h"

struct velk_gcm_context {
  EVP_CIPHER_CTX* ctx = nullptr;
  bool encrypt = false;
  bool keyed = false;
  // A copy to compare with the next frame's key; it counts only while `keyed` is true.
  uint8_t key[velk_c2c::kKeySize] = {};
  ~velk_gcm_context() {
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof key);
  }
};

void velk_gcm_deleter::operator()(velk_gcm_context* c) const { delete c; }

namespace {

// Fetched once: an implicit fetch on every frame would cost a provider
// lookup each time.
const EVP_CIPHER* aes_128_gcm() {
  // A failed fetch is remembered too: the pointer then stays null and start() fails on each call.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  return cipher;
}

// EVP takes int lengths: larger inputs go through in slices.
bool update(EVP_CIPHER_CTX* ctx, bool encrypt, const uint8_t* in, size_t length, uint8_t* out) {
  constexpr size_t kSlice = size_t{1} << 30;
  while (length > 0) {
    int n = static_cast<int>(length < kSlice ? length : kSlice);
    int written = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &written, in, n) : EVP_DecryptUpdate(ctx, out, &written, in, n);
    // GCM works as a stream, so each update gives out exactly as many bytes as it takes in.
    if (ok != 1 || written != n) return false;
    in += n;
    out += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The context ready for one frame under `key` and `nonce`. The default GCM
// IV length is the 12 bytes of our nonce.
bool start(velk_gcm_ptr& c, bool encrypt, const uint8_t* key, const uint8_t* nonce) {
  if (!c) c.reset(new velk_gcm_context);
  if (c->ctx == nullptr) c->ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = aes_128_gcm();
  if (c->ctx == nullptr || cipher == nullptr) return false;
  const bool rekey = !c->keyed || c->encrypt != encrypt || std::memcmp(c->key, key, sizeof c->key) != 0;
  if (rekey) {
    // Cleared before the set-up, so that after a failure the next frame sets the key again instead
    // of relying on a half-made context.
    c->keyed = false;
    int ok = encrypt ? EVP_EncryptInit_ex2(c->ctx, cipher, key, nonce, nullptr)
                     : EVP_DecryptInit_ex2(c->ctx, cipher, key, nonce, nullptr);
    if (ok != 1) return false;
    std::memcpy(c->key, key, sizeof c->key);
    c->encrypt = encrypt;
    c->keyed = true;
    return true;
  }
  // A null cipher and key keep the key schedule in place; only the nonce is replaced.
  return (encrypt ? EVP_EncryptInit_ex2(c->ctx, nullptr, nullptr, nonce, nullptr)
                  : EVP_DecryptInit_ex2(c->ctx, nullptr, nullptr, nonce, nullptr)) == 1;
}

}  // namespace

velk_gcm_result velk_gcm_seal(velk_gcm_ptr& c, const uint8_t* key, const uint8_t* nonce, const uint8_t* in,
                              size_t length, uint8_t* out, uint8_t* tag) {
  if (!start(c, true, key, nonce)) return velk_gcm_result::key_failed;
  if (!update(c->ctx, true, in, length, out)) return velk_gcm_result::error;
  int tail = 0;
  // GCM has no padding, so the final call has no bytes left to write.
  if (EVP_EncryptFinal_ex(c->ctx, out + length, &tail) != 1 || tail != 0) return velk_gcm_result::error;
  if (EVP_CIPHER_CTX_ctrl(c->ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(velk_c2c::kTagSize), tag) != 1) {
    return velk_gcm_result::error;
  }
  return velk_gcm_result::ok;
}

velk_gcm_result velk_gcm_open(velk_gcm_ptr& c, const uint8_t* key, const uint8_t* nonce, const uint8_t* in,
                              size_t length, const uint8_t* tag, uint8_t* out) {
  velk_gcm_result result = velk_gcm_result::error;
  uint8_t expected[velk_c2c::kTagSize];
  std::memcpy(expected, tag, sizeof expected);
  if (start(c, false, key, nonce) && update(c->ctx, false, in, length, out) &&
      EVP_CIPHER_CTX_ctrl(c->ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(sizeof expected), expected) == 1) {
    int tail = 0;
    // The final call compares the tags. By now `out` already holds plaintext, which is why a
    // mismatch has to clear it below.
    result = EVP_DecryptFinal_ex(c->ctx, out + length, &tail) == 1 ? velk_gcm_result::ok
                                                                  : velk_gcm_result::auth_failed;
  }
  if (result != velk_gcm_result::ok && length > 0) std::memset(out, 0, length);
  return result;
}

velk_gcm_result velk_gcm_seal(const uint8_t* key, const uint8_t* nonce, const uint8_t* in, size_t length,
                              uint8_t* out, uint8_t* tag) {
  velk_gcm_ptr c;
  return velk_gcm_seal(c, key, nonce, in, length, out, tag);
}

velk_gcm_result velk_gcm_open(const uint8_t* key, const uint8_t* nonce, const uint8_t* in, size_t length,
                              const uint8_t* tag, uint8_t* out) {
  velk_gcm_ptr c;
  return velk_gcm_open(c, key, nonce, in, length, tag, out);
}
