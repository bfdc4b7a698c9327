/*
 * Seals small secrets under keys derived from the master. HKDF-SHA-256 turns the master and a
 * label into a separate key, and the sealed blob is the nonce followed by ciphertext and tag.
 * Opening needs the same master, label and associated data as sealing.
 */
#include "velk/keyslots/sealed.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cassert>
#include <cstdlib>
#include <string>

#include "velk/keyslots/random.h"
#include "velk/keyslots/sealed_format.h"
#include "velk/keyslots/wrap.h"

namespace velk::keyslots {
namespace {

std::span<const std::byte> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Fetched once and kept for the life of the process. A failed fetch leaves null, which ends in the
// abort in derive_key.
EVP_KDF* hkdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

}  // namespace

// The info input is the fixed prefix followed by the label, so different labels under one master
// give unrelated keys. Changing either makes existing blobs unreadable.
Key32 derive_key(std::span<const std::byte, 32> master, std::span<const std::byte> label) {
  std::vector<unsigned char> info(kAtRestInfoPrefix.begin(), kAtRestInfoPrefix.end());
  auto* l = reinterpret_cast<const unsigned char*>(label.data());
  info.insert(info.end(), l, l + label.size());

  Key32 out;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdf());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<std::byte*>(master.data()), master.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  // Only an OpenSSL that cannot run HKDF-SHA-256 at all fails here; a key
  // that silently came out as zeros would be far worse than stopping.
  if (!ctx || EVP_KDF_derive(ctx, out.data(), Key32::kSize, params) != 1) {
    EVP_KDF_CTX_free(ctx);
    std::abort();
  }
  EVP_KDF_CTX_free(ctx);
  return out;
}

Key32 derive_key(std::span<const std::byte, 32> master, std::string_view label) {
  return derive_key(master, as_bytes(label));
}

// Yields x'…' around 64 hex digits, 67 characters in all. The text is the key itself and must be
// handled as a secret.
std::string raw_key_literal(const Key32& key) {
  static const char* digits = "0123456789abcdef";
  std::string s = "x'";
  for (std::byte b : key.span()) {
    s += digits[std::to_integer<unsigned>(b) >> 4];
    s += digits[std::to_integer<unsigned>(b) & 15];
  }
  s += '\'';
  return s;
}

std::vector<std::byte> seal(std::span<const std::byte, 32> master, std::string_view label,
                            std::span<const std::byte> aad,
                            std::span<const std::byte> plaintext) {
  std::array<std::byte, kSealNonceSize> nonce;
  // A fresh nonce per call is essential, because the same master and label give the same key every
  // time and a repeated nonce would break the cipher.
  fill_random(nonce);
  Key32 key = derive_key(master, label);
  std::vector<std::byte> out(nonce.begin(), nonce.end());
  std::vector<std::byte> body = wrap_master(key.span(), nonce, plaintext, aad);
  // A 32-byte plaintext gives 24 + 32 + 16 = 72 bytes: nonce, ciphertext, tag.
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<SecretBytes, KeySlotError> open_sealed(std::span<const std::byte, 32> master,
                                              std::string_view label,
                                              std::span<const std::byte> aad,
                                              std::span<const std::byte> blob) {
  // Must precede the split below, since first and subspan need a blob at least as long as the
  // nonce.
  if (blob.size() < kSealOverhead) return err(KeySlotError::invalid("sealed blob too short"));
  Key32 key = derive_key(master, label);
  std::vector<std::byte> plain;
  if (!unwrap(key.span(), blob.first<kSealNonceSize>(), blob.subspan(kSealNonceSize), aad,
              plain)) {
    // A wrong master, label or associated data and an altered blob all fail the same tag check and
    // cannot be told apart.
    return err(KeySlotError::wrong_secret());
  }
  SecretBytes out(plain.size());
  std::copy(plain.begin(), plain.end(), out.span().begin());
  // A vector frees its memory without clearing it, so this copy is wiped by hand.
  wipe(plain);
  return out;
}

}  // namespace velk::keyslots
