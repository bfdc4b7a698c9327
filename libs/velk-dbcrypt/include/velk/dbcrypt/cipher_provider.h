// The crypto provider table that the encryption layer calls for every page:
// AES-256-CBC, HMAC-SHA1/256/512 over one or two inputs, PBKDF2 and the
// secure random source. The layer defines the table; a higher layer (the
// vault) fills it and hands its setup function to install().
//
// Conventions of the table, kept as plain C types so the page code can call
// it directly:
//   - statuses: 0 success, 1 failure (decided from the arguments before any
//     output is written);
//   - lengths are signed 32-bit, buffers are byte pointers;
//   - the context argument of every entry is ignored.
#pragma once

namespace velk::dbcrypt {

// Algorithm ids for hmac, kdf and get_hmac_sz.
inline constexpr int kCipherHmacSha1 = 0;
inline constexpr int kCipherHmacSha256 = 1;
inline constexpr int kCipherHmacSha512 = 2;

// Modes of the cipher entry.
inline constexpr int kCipherDecrypt = 0;
inline constexpr int kCipherEncrypt = 1;

inline constexpr int kCipherOk = 0;
inline constexpr int kCipherError = 1;

// The eighteen entries, in the engine's order.
struct cipher_provider {
  int (*activate)(void* ctx);    // may be null
  int (*deactivate)(void* ctx);  // may be null
  const char* (*get_provider_name)(void* ctx);
  // Ignores the offered bytes and returns 0.
  int (*add_random)(void* ctx, const void* buffer, int length);
  // 1 for a null buffer or a negative length; 0 at once for length 0.
  int (*random)(void* ctx, void* buffer, int length);
  // HMAC over `in` followed by `in2`; `in2` takes part only when it is not
  // null and `in2_sz` is not negative. Writes 20, 32 or 64 bytes to `out`.
  int (*hmac)(void* ctx, int algorithm, const unsigned char* key, int key_sz,
              const unsigned char* in, int in_sz, const unsigned char* in2,
              int in2_sz, unsigned char* out);
  // PBKDF2 with HMAC over the chosen hash.
  int (*kdf)(void* ctx, int algorithm, const unsigned char* pass, int pass_sz,
             const unsigned char* salt, int salt_sz, int iterations,
             int key_sz, unsigned char* key);
  // AES-256-CBC over whole 16-byte blocks, no padding; writes exactly
  // `in_sz` bytes to `out`.
  int (*cipher)(void* ctx, int mode, const unsigned char* key, int key_sz,
                const unsigned char* iv, const unsigned char* in, int in_sz,
                unsigned char* out);
  const char* (*get_cipher)(void* ctx);  // "aes-256-cbc"
  int (*get_key_sz)(void* ctx);          // 32
  int (*get_iv_sz)(void* ctx);           // 16
  int (*get_block_sz)(void* ctx);        // 16
  // 20, 32, 64 for ids 0, 1, 2; 0 for any other id.
  int (*get_hmac_sz)(void* ctx, int algorithm);
  // Both store a null context through `ctx` (when not null) and return 0.
  int (*ctx_init)(void** ctx);
  int (*ctx_free)(void** ctx);
  int (*fips_status)(void* ctx);  // 0
  const char* (*get_provider_version)(void* ctx);
  // Link to the next registered provider; left null, the layer owns it.
  cipher_provider* next;
};

// Fills all eighteen entries of `table`; 0 on success, 1 when `table` is
// null. The filled table must stay valid for the life of the process.
using cipher_provider_setup_fn = int (*)(cipher_provider* table);

}  // namespace velk::dbcrypt
