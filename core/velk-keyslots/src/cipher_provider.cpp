#include "velk/keyslots/cipher_provider.h"

// SHA*_Init/Update/Final keep their state in a caller's struct; OpenSSL 3
// marks them deprecated in favour of EVP, whose contexts allocate.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstddef>
#include <cstring>
#include <span>

#include "velk/dbcrypt/dbcrypt.h"
#include "velk/keyslots/random.h"

namespace velk::keyslots {
namespace {

constexpr const char* kProviderName = "velk";
constexpr const char* kProviderVersion = "velk-keyslots 1";

// Algorithms are fetched once per process; OpenSSL picks the AES-NI code
// path itself when the processor has it.
struct Algorithms {
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  EVP_MD* md[3] = {EVP_MD_fetch(nullptr, "SHA1", nullptr),
                   EVP_MD_fetch(nullptr, "SHA256", nullptr),
                   EVP_MD_fetch(nullptr, "SHA512", nullptr)};
};

const Algorithms& algorithms() {
  static const Algorithms a;
  return a;
}

// The AES context, made once per thread and re-keyed on every call, so the
// page path allocates nothing. It never holds a key between calls: it is
// re-keyed with zeros on the way out.
class ThreadCipher {
 public:
  ThreadCipher() = default;
  ThreadCipher(const ThreadCipher&) = delete;
  ThreadCipher& operator=(const ThreadCipher&) = delete;
  ~ThreadCipher() { EVP_CIPHER_CTX_free(aes_); }

  // Set up for AES-256-CBC with padding off; null when OpenSSL cannot make
  // the context.
  EVP_CIPHER_CTX* aes() {
    if (ready_) return aes_;
    if (!aes_) aes_ = EVP_CIPHER_CTX_new();
    if (!aes_) return nullptr;
    static constexpr unsigned char kZero[32] = {};
    ready_ = EVP_CipherInit_ex2(aes_, algorithms().aes, kZero, kZero, 1, nullptr) == 1 &&
             EVP_CIPHER_CTX_set_padding(aes_, 0) == 1;
    return ready_ ? aes_ : nullptr;
  }

 private:
  EVP_CIPHER_CTX* aes_ = nullptr;
  bool ready_ = false;
};

ThreadCipher& thread_cipher() {
  thread_local ThreadCipher t;
  return t;
}

bool known_algorithm(int algorithm) {
  return algorithm == kCipherHmacSha1 || algorithm == kCipherHmacSha256 ||
         algorithm == kCipherHmacSha512;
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

// The hashes through OpenSSL's low-level interface: the state lives on the
// stack, so an HMAC allocates nothing (OpenSSL 3.0 re-creates the state of
// an EVP digest context on every init).
template <typename Ctx, int (*Init)(Ctx*), int (*Update)(Ctx*, const void*, std::size_t),
          int (*Final)(unsigned char*, Ctx*), std::size_t Block, std::size_t Size>
struct Hash {
  using Context = Ctx;
  static constexpr std::size_t kBlock = Block;
  static constexpr std::size_t kSize = Size;
  static bool init(Ctx* c) { return Init(c) == 1; }
  static bool update(Ctx* c, const void* p, std::size_t n) { return n == 0 || Update(c, p, n) == 1; }
  static bool final(Ctx* c, unsigned char* out) { return Final(out, c) == 1; }
};

using Sha1 = Hash<SHA_CTX, SHA1_Init, SHA1_Update, SHA1_Final, 64, 20>;
using Sha256 = Hash<SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final, 64, 32>;
using Sha512 = Hash<SHA512_CTX, SHA512_Init, SHA512_Update, SHA512_Final, 128, 64>;

// RFC 2104, with the key, pads and both hash states wiped before returning.
template <typename H>
bool compute_hmac(const unsigned char* key, std::size_t key_sz, const unsigned char* in,
                  std::size_t in_sz, const unsigned char* in2, std::size_t in2_sz,
                  unsigned char* out) {
  unsigned char k[H::kBlock] = {};
  unsigned char pad[H::kBlock];
  unsigned char inner_tag[H::kSize];
  typename H::Context inner, outer;
  bool ok = true;
  if (key_sz > H::kBlock) {
    ok = H::init(&outer) && H::update(&outer, key, key_sz) && H::final(&outer, k);
  } else if (key_sz > 0) {
    std::memcpy(k, key, key_sz);
  }
  for (std::size_t i = 0; i < H::kBlock; ++i) pad[i] = static_cast<unsigned char>(k[i] ^ 0x36);
  ok = ok && H::init(&inner) && H::update(&inner, pad, H::kBlock) &&
       H::update(&inner, in, in_sz) && (!in2 || H::update(&inner, in2, in2_sz)) &&
       H::final(&inner, inner_tag);
  for (std::size_t i = 0; i < H::kBlock; ++i) pad[i] = static_cast<unsigned char>(k[i] ^ 0x5c);
  ok = ok && H::init(&outer) && H::update(&outer, pad, H::kBlock) &&
       H::update(&outer, inner_tag, H::kSize) && H::final(&outer, out);
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner_tag, sizeof inner_tag);
  OPENSSL_cleanse(&inner, sizeof inner);
  OPENSSL_cleanse(&outer, sizeof outer);
  return ok;
}

int hmac(void*, int algorithm, const unsigned char* key, int key_sz,
         const unsigned char* in, int in_sz, const unsigned char* in2, int in2_sz,
         unsigned char* out) {
  if (!known_algorithm(algorithm) || key_sz < 0 || in_sz < 0 || !key || !in || !out) {
    return kCipherError;
  }
  const bool second = in2 && in2_sz >= 0;
  const auto n = static_cast<std::size_t>(in_sz);
  const unsigned char* tail = second ? in2 : nullptr;
  const std::size_t tail_sz = second ? static_cast<std::size_t>(in2_sz) : 0;
  const auto k = static_cast<std::size_t>(key_sz);
  bool ok = false;
  switch (algorithm) {
    case kCipherHmacSha1: ok = compute_hmac<Sha1>(key, k, in, n, tail, tail_sz, out); break;
    case kCipherHmacSha256: ok = compute_hmac<Sha256>(key, k, in, n, tail, tail_sz, out); break;
    case kCipherHmacSha512: ok = compute_hmac<Sha512>(key, k, in, n, tail, tail_sz, out); break;
  }
  return ok ? kCipherOk : kCipherError;
}

int kdf(void*, int algorithm, const unsigned char* pass, int pass_sz,
        const unsigned char* salt, int salt_sz, int iterations, int key_sz,
        unsigned char* key) {
  if (!known_algorithm(algorithm) || key_sz <= 0 || iterations <= 0 || pass_sz < 0 ||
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
  EVP_CIPHER_CTX* ctx = thread_cipher().aes();
  if (!ctx) return kCipherError;
  int len = 0;
  // The cipher stays fetched in the context, padding off; only key, vector
  // and direction change, which costs a key schedule and no allocation.
  bool ok = EVP_CipherInit_ex2(ctx, nullptr, key, iv, mode, nullptr) == 1 &&
            EVP_CipherUpdate(ctx, out, &len, in, in_sz) == 1 && len == in_sz;
  // Overwrite the key schedule so no key outlives the call.
  static constexpr unsigned char kZero[32] = {};
  EVP_CipherInit_ex2(ctx, nullptr, kZero, nullptr, kCipherEncrypt, nullptr);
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

int install_database_cipher() { return dbcrypt::install(cipher_provider_setup); }

}  // namespace velk::keyslots
