/*
 * Seals and opens single database pages with a cipher, a random IV and a keyed tag, all computed
 * by the provider. A codec starts with only its page key; set_salt or new_salt must succeed before
 * encrypt or decrypt does anything but return false. Writing a page draws an IV from a pool,
 * encrypts, then computes the tag over the result, and reading checks the tag before it decrypts.
 * A process-wide fork counter tells each codec when its pooled IVs must be discarded.
 */
#include "page_codec.h"

#include <pthread.h>
#include <string.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "provider.h"

namespace velk::dbcrypt {
namespace {


// Page 1 keeps the salt in front of its ciphertext.
int payload_start(std::uint32_t pgno) { return pgno == 1 ? format::kSaltSize : 0; }

bool equal_in_constant_time(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::uint8_t diff = 0;
  // Differences are gathered over all n bytes with no early exit, so the time taken does not show
  // where the first mismatch is.
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

// Bumped in every child process after fork().
std::atomic<unsigned> g_fork_generation{0};

unsigned fork_generation() {
  static std::once_flag once;
  // The handler is registered once per process and runs only in the child, so the parent's
  // generation and its pool stay valid.
  std::call_once(once, [] {
    pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1); });
  });
  return g_fork_generation.load(std::memory_order_relaxed);
}

}  // namespace

void wipe(void* p, std::size_t n) {
  if (n > 0) explicit_bzero(p, n);
}

PageCodec::PageCodec(const std::uint8_t (&key)[format::kKeySize]) {
  provider().ctx_init(&ctx_);
  std::memcpy(key_.data(), key, key_.size());
}

PageCodec::~PageCodec() {
  wipe(key_.data(), key_.size());
  wipe(hmac_key_.data(), hmac_key_.size());
  provider().ctx_free(&ctx_);
}

bool PageCodec::set_salt(const std::uint8_t* salt) {
  std::memcpy(salt_.data(), salt, salt_.size());
  std::array<std::uint8_t, format::kSaltSize> hmac_salt;
  for (std::size_t i = 0; i < hmac_salt.size(); ++i) {
    // The mask gives the HMAC key a salt different from the stored one: 0xff becomes 0xc5.
    hmac_salt[i] = salt_[i] ^ format::kHmacSaltMask;
  }
  has_salt_ = provider().kdf(ctx_, kCipherHmacSha512, key_.data(), format::kKeySize,
                             hmac_salt.data(), format::kSaltSize, format::kHmacKdfIterations,
                             format::kKeySize, hmac_key_.data()) == kCipherOk;
  return has_salt_;
}

bool PageCodec::new_salt() {
  std::uint8_t salt[format::kSaltSize];
  if (provider().random(ctx_, salt, sizeof salt) != kCipherOk) return false;
  return set_salt(salt);
}

bool PageCodec::page_hmac(std::uint32_t pgno, const std::uint8_t* page, std::uint8_t* tag) const {
  // The tag covers 4032 bytes, or 4016 on page 1, where the salt is left out. Adding the page
  // number makes a sealed page fail when it is read back at another position.
  const int start = payload_start(pgno);
  const std::uint8_t le_pgno[4] = {static_cast<std::uint8_t>(pgno), static_cast<std::uint8_t>(pgno >> 8),
                                   static_cast<std::uint8_t>(pgno >> 16),
                                   static_cast<std::uint8_t>(pgno >> 24)};
  // Ciphertext and IV are adjacent, so they go in as one input.
  return provider().hmac(ctx_, kCipherHmacSha512, hmac_key_.data(), format::kKeySize,
                         page + start, format::kHmacOffset - start, le_pgno, sizeof le_pgno,
                         tag) == kCipherOk;
}

bool PageCodec::next_iv(std::uint8_t* iv) {
  const unsigned generation = fork_generation();
  // Index and generation change only after a successful refill, so a failure here leads to another
  // attempt on the next call instead of reuse of old IVs.
  if (iv_pool_next_ == kIvPoolSize || iv_pool_generation_ != generation) {
    if (provider().random(ctx_, iv_pool_.data(), static_cast<int>(iv_pool_.size())) !=
        kCipherOk) {
      return false;
    }
    iv_pool_next_ = 0;
    iv_pool_generation_ = generation;
  }
  std::memcpy(iv, iv_pool_.data() + iv_pool_next_ * format::kIvSize, format::kIvSize);
  ++iv_pool_next_;
  return true;
}

bool PageCodec::encrypt(std::uint32_t pgno, const std::uint8_t* plain, std::uint8_t* out) {
  if (!has_salt_) return false;
  const int start = payload_start(pgno);
  if (pgno == 1) std::memcpy(out, salt_.data(), format::kSaltSize);
  // The IV is written straight to its place in the page, and the tag comes last because it covers
  // both the IV and the ciphertext in out.
  std::uint8_t* iv = out + format::kIvOffset;
  if (!next_iv(iv)) return false;
  if (provider().cipher(ctx_, kCipherEncrypt, key_.data(), format::kKeySize, iv,
                        plain + start, format::kPayloadEnd - start, out + start) != kCipherOk) {
    return false;
  }
  return page_hmac(pgno, out, out + format::kHmacOffset);
}

bool PageCodec::decrypt(std::uint32_t pgno, const std::uint8_t* raw, std::uint8_t* out) {
  if (!has_salt_) return false;
  std::uint8_t tag[format::kHmacSize];
  // Checking the tag first means unauthenticated bytes never reach the cipher.
  if (!page_hmac(pgno, raw, tag) ||
      !equal_in_constant_time(tag, raw + format::kHmacOffset, format::kHmacSize)) {
    return false;
  }
  const int start = payload_start(pgno);
  if (provider().cipher(ctx_, kCipherDecrypt, key_.data(), format::kKeySize,
                        raw + format::kIvOffset, raw + start, format::kPayloadEnd - start,
                        out + start) != kCipherOk) {
    return false;
  }
  // encrypt put the salt where these 16 bytes were, so they are restored from the constant.
  if (pgno == 1) std::memcpy(out, format::kSqliteMagic, format::kSaltSize);
  // SQLite never writes the reserved bytes but checksums them in WAL frames:
  // they always read back as zeros, the way a new page starts.
  std::memset(out + format::kPayloadEnd, 0, format::kReserve);
  return true;
}

}  // namespace velk::dbcrypt
