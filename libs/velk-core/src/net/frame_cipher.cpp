#include "frame_cipher.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>

#include "velk/core/net/handshake_format.h"

namespace {

struct ctx_deleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, ctx_deleter>;

// Fetched once: an implicit fetch on every frame would cost a provider
// lookup each time.
const EVP_CIPHER* aes_128_gcm() {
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
    if (ok != 1 || written != n) return false;
    in += n;
    out += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

ctx_ptr start(bool encrypt, const uint8_t* key, const uint8_t* nonce) {
  const EVP_CIPHER* cipher = aes_128_gcm();
  if (cipher == nullptr) return nullptr;
  ctx_ptr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  // The default GCM IV length is the 12 bytes of our nonce.
  int ok = encrypt ? EVP_EncryptInit_ex2(ctx.get(), cipher, key, nonce, nullptr)
                   : EVP_DecryptInit_ex2(ctx.get(), cipher, key, nonce, nullptr);
  if (ok != 1) return nullptr;
  return ctx;
}

}  // namespace

velk_gcm_result velk_gcm_seal(const uint8_t* key, const uint8_t* nonce, const uint8_t* in, size_t length,
                              uint8_t* out, uint8_t* tag) {
  ctx_ptr ctx = start(true, key, nonce);
  if (!ctx) return velk_gcm_result::key_failed;
  if (!update(ctx.get(), true, in, length, out)) return velk_gcm_result::error;
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out + length, &tail) != 1 || tail != 0) return velk_gcm_result::error;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(velk_c2c::kTagSize), tag) != 1) {
    return velk_gcm_result::error;
  }
  return velk_gcm_result::ok;
}

velk_gcm_result velk_gcm_open(const uint8_t* key, const uint8_t* nonce, const uint8_t* in, size_t length,
                              const uint8_t* tag, uint8_t* out) {
  velk_gcm_result result = velk_gcm_result::error;
  ctx_ptr ctx = start(false, key, nonce);
  uint8_t expected[velk_c2c::kTagSize];
  std::memcpy(expected, tag, sizeof expected);
  if (ctx && update(ctx.get(), false, in, length, out) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(sizeof expected), expected) == 1) {
    int tail = 0;
    result = EVP_DecryptFinal_ex(ctx.get(), out + length, &tail) == 1 ? velk_gcm_result::ok
                                                                      : velk_gcm_result::auth_failed;
  }
  if (result != velk_gcm_result::ok && length > 0) std::memset(out, 0, length);
  return result;
}
