#include "velk/keyslots/cipher_provider.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstddef>
#include <span>

#include "velk/keyslots/random.h"

namespace velk::keyslots {
namespace {

constexpr const char* kProviderName = "velk";
constexpr const char* kProviderVersion = "velk-keyslots 1";

// Algorithms are fetched once per process; OpenSSL picks the AES-NI code
// path itself when the processor has it.
struct Algorithms {
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MD* md[3] = {EVP_MD_fetch(nullptr, "SHA1", nullptr),
                   EVP_MD_fetch(nullptr, "SHA256", nullptr),
                   EVP_MD_fetch(nullptr, "SHA512", nullptr)};
};

const Algorithms& algorithms() {
  static const Algorithms a;
  return a;
}

const char* digest_name(int algorithm) {
  switch (algorithm) {
    case kCipherHmacSha1: return "SHA1";
    case kCipherHmacSha256: return "SHA256";
    case kCipherHmacSha512: return "SHA512";
  }
  return nullptr;
}

int hmac_size(int algorithm) {
  switch (algorithm) {
    case kCipherHmacSha1: return 20;
    case kCipherHmacSha256: return 32;
    case kCipherHmacSha512: return 64;
  }
  return 0;
}

const char* provider_name(void*) { return kProviderName; }
const char* provider_version(void*) { return kProviderVersion; }
const char* cipher_name(void*) { return "aes-256-cbc"; }
int key_size(void*) { return 32; }
int iv_size(void*) { return 16; }
int block_size(void*) { return 16; }
int fips_status(void*) { return 0; }
int get_hmac_sz(void*, int algorithm) { return hmac_size(algorithm); }
int add_random(void*, const void*, int) { return 0; }

int null_context(void** ctx) {
  if (ctx) *ctx = nullptr;
  return 0;
}

int random(void*, void* buffer, int length) {
  if (!buffer || length < 0) return kCipherError;
  if (length == 0) return kCipherOk;
  auto* p = static_cast<std::byte*>(buffer);
  return try_fill_random({p, static_cast<std::size_t>(length)}) == 0 ? kCipherOk
                                                                      : kCipherError;
}

int hmac(void*, int algorithm, const unsigned char* key, int key_sz,
         const unsigned char* in, int in_sz, const unsigned char* in2, int in2_sz,
         unsigned char* out) {
  const char* digest = digest_name(algorithm);
  if (!digest || key_sz < 0 || in_sz < 0 || !key || !in || !out) return kCipherError;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(algorithms().hmac);
  if (!ctx) return kCipherError;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end()};
  std::size_t written = 0;
  bool ok = EVP_MAC_init(ctx, key, static_cast<std::size_t>(key_sz), params) == 1 &&
            EVP_MAC_update(ctx, in, static_cast<std::size_t>(in_sz)) == 1 &&
            (!in2 || in2_sz < 0 ||
             EVP_MAC_update(ctx, in2, static_cast<std::size_t>(in2_sz)) == 1) &&
            EVP_MAC_final(ctx, out, &written, static_cast<std::size_t>(hmac_size(algorithm))) == 1;
  EVP_MAC_CTX_free(ctx);
  return ok ? kCipherOk : kCipherError;
}

int kdf(void*, int algorithm, const unsigned char* pass, int pass_sz,
        const unsigned char* salt, int salt_sz, int iterations, int key_sz,
        unsigned char* key) {
  if (!digest_name(algorithm) || key_sz <= 0 || iterations <= 0 || pass_sz < 0 ||
      salt_sz < 0 || !pass || !salt || !key) {
    return kCipherError;
  }
  int ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pass), pass_sz, salt, salt_sz,
                             iterations, algorithms().md[algorithm], key_sz, key);
  return ok == 1 ? kCipherOk : kCipherError;
}

int cipher(void*, int mode, const unsigned char* key, int key_sz, const unsigned char* iv,
           const unsigned char* in, int in_sz, unsigned char* out) {
  if (!key || !iv || !in || !out || key_sz != 32 || in_sz < 0 || in_sz % 16 != 0 ||
      (mode != kCipherEncrypt && mode != kCipherDecrypt)) {
    return kCipherError;
  }
  if (in_sz == 0) return kCipherOk;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return kCipherError;
  int len = 0;
  bool ok = EVP_CipherInit_ex2(ctx, algorithms().aes, key, iv, mode, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out, &len, in, in_sz) == 1 && len == in_sz;
  EVP_CIPHER_CTX_free(ctx);  // clears the key schedule
  return ok ? kCipherOk : kCipherError;
}

}  // namespace

int cipher_provider_setup(cipher_provider* table) {
  if (!table) return kCipherError;
  *table = cipher_provider{};
  table->activate = nullptr;
  table->deactivate = nullptr;
  table->get_provider_name = provider_name;
  table->add_random = add_random;
  table->random = random;
  table->hmac = hmac;
  table->kdf = kdf;
  table->cipher = cipher;
  table->get_cipher = cipher_name;
  table->get_key_sz = key_size;
  table->get_iv_sz = iv_size;
  table->get_block_sz = block_size;
  table->get_hmac_sz = get_hmac_sz;
  table->ctx_init = null_context;
  table->ctx_free = null_context;
  table->fips_status = fips_status;
  table->get_provider_version = provider_version;
  table->next = nullptr;
  return kCipherOk;
}

}  // namespace velk::keyslots
