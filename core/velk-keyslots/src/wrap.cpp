/*
 * Encrypts and authenticates byte strings with XChaCha20-Poly1305 through libsodium. The nonce
 * comes from the caller and is not part of the output, so the caller must keep it and never reuse
 * it under the same key.
 */
#include "velk/keyslots/wrap.h"

#include <sodium.h>

#include <cassert>

namespace velk::keyslots {
namespace {

const unsigned char* uc(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }

}  // namespace

std::vector<std::byte> wrap_master(std::span<const std::byte, 32> kek,
                                   std::span<const std::byte, 24> nonce,
                                   std::span<const std::byte> plaintext,
                                   std::span<const std::byte> aad) {
  // Room for the 16-byte tag that follows the ciphertext: 32 bytes in, 48 out.
  std::vector<std::byte> out(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(out.data()), &written, uc(plaintext.data()),
      plaintext.size(), uc(aad.data()), aad.size(), nullptr, uc(nonce.data()), uc(kek.data()));
  assert(written == out.size());
  return out;
}

bool unwrap(std::span<const std::byte, 32> kek, std::span<const std::byte, 24> nonce,
            std::span<const std::byte> wrapped, std::span<const std::byte> aad,
            std::vector<std::byte>& out) {
  out.clear();
  // Without this check the unsigned subtraction below would wrap round to a huge size. Exactly 16
  // bytes is allowed and stands for an empty plaintext.
  if (wrapped.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) return false;
  out.resize(wrapped.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long written = 0;
  // Checks the tag over ciphertext and associated data, so false covers a wrong key, nonce or
  // associated data as well as changed bytes.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(out.data()), &written, nullptr, uc(wrapped.data()),
          wrapped.size(), uc(aad.data()), aad.size(), uc(nonce.data()), uc(kek.data())) != 0) {
    out.clear();  // libsodium writes no plaintext when the tag fails
    return false;
  }
  return true;
}

}  // namespace velk::keyslots
