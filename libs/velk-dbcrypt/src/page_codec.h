// Encrypts and authenticates single pages in the layout of page_format.h.
// Holds the page key and the HMAC key derived from the file's salt; both are
// wiped when the codec goes. One codec serves one database file (its main
// file, journal and WAL); it is not safe for concurrent use, which SQLite's
// per-connection serialisation already guarantees.
#pragma once

#include <array>
#include <cstdint>

#include "page_format.h"

namespace velk::dbcrypt {

class PageCodec {
 public:
  explicit PageCodec(const std::uint8_t (&key)[format::kKeySize]);
  ~PageCodec();
  PageCodec(const PageCodec&) = delete;
  PageCodec& operator=(const PageCodec&) = delete;

  bool has_salt() const { return has_salt_; }
  const std::uint8_t* salt() const { return salt_.data(); }
  // Takes the file salt and derives the HMAC key from it. False when the
  // provider fails.
  bool set_salt(const std::uint8_t* salt);
  // A fresh random salt, for a file that is still empty.
  bool new_salt();

  // `plain` and `out` are whole pages and must not overlap. False when the
  // provider fails (no random bytes); `out` is then unusable.
  bool encrypt(std::uint32_t pgno, const std::uint8_t* plain, std::uint8_t* out);
  // False when the page does not authenticate under this key and page number
  // (wrong key, not encrypted, tampered or torn); `out` is then unusable.
  bool decrypt(std::uint32_t pgno, const std::uint8_t* raw, std::uint8_t* out);

 private:
  bool page_hmac(std::uint32_t pgno, const std::uint8_t* page, std::uint8_t* tag) const;
  // A fresh IV from the pool, refilled with one call to the random source.
  bool next_iv(std::uint8_t* iv);

  void* ctx_ = nullptr;  // the provider's context: ctx_init / ctx_free
  std::array<std::uint8_t, format::kKeySize> key_{};
  std::array<std::uint8_t, format::kKeySize> hmac_key_{};
  std::array<std::uint8_t, format::kSaltSize> salt_{};
  bool has_salt_ = false;
  // IVs are public (stored beside each page), so a batch of them can be
  // drawn ahead; this spares one system call per written page. The pool is
  // dropped when the process forks, so parent and child never share IVs.
  static constexpr int kIvPoolSize = 64;
  std::array<std::uint8_t, kIvPoolSize * format::kIvSize> iv_pool_{};
  int iv_pool_next_ = kIvPoolSize;  // pool empty
  unsigned iv_pool_generation_ = 0;
};

// Overwrites `n` bytes with zeros in a way the compiler keeps.
void wipe(void* p, std::size_t n);

}  // namespace velk::dbcrypt
