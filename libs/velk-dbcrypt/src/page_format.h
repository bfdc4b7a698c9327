// Layout of an encrypted page, shared by the page codec, the file shim and
// the tests. Every page of the main file, a rollback-journal record's page
// image and a WAL frame's page are stored as:
//
//   [salt 16, page 1 only][ciphertext][IV 16][HMAC-SHA512 64]
//
// The ciphertext is AES-256-CBC of the page's usable bytes; the HMAC covers
// ciphertext, IV and the page number (4 bytes, little-endian). The 80 bytes
// at the end are the page's SQLite "reserved" bytes, so SQLite never puts
// data there. On page 1 the first 16 bytes on disk hold the file's salt;
// reads give SQLite back "SQLite format 3\0" in their place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::dbcrypt::format {

inline constexpr int kPageSize = 4096;
inline constexpr int kKeySize = 32;
inline constexpr int kSaltSize = 16;
inline constexpr int kIvSize = 16;
inline constexpr int kHmacSize = 64;  // HMAC-SHA512
inline constexpr int kBlockSize = 16;
// IV and HMAC, rounded up to whole cipher blocks.
inline constexpr int kReserve = (kIvSize + kHmacSize + kBlockSize - 1) / kBlockSize * kBlockSize;
inline constexpr int kPayloadEnd = kPageSize - kReserve;  // ciphertext ends here
inline constexpr int kIvOffset = kPayloadEnd;
inline constexpr int kHmacOffset = kPayloadEnd + kIvSize;

// The HMAC key is PBKDF2-HMAC-SHA512 over the page key, with the file salt
// XORed byte by byte with this mask, and this many iterations.
inline constexpr std::uint8_t kHmacSaltMask = 0x3a;
inline constexpr int kHmacKdfIterations = 2;

// What SQLite expects in the first 16 bytes of page 1.
inline constexpr char kSqliteMagic[] = "SQLite format 3";  // + its NUL: 16 bytes
static_assert(sizeof(kSqliteMagic) == kSaltSize);

// Rollback journal: each record is [page number 4][page image][checksum 4];
// journal headers sit at multiples of the sector size (512 or more), so a
// page image never starts on a 512-byte boundary.
inline constexpr int kJournalPgnoSize = 4;
inline constexpr int kJournalHeaderAlign = 512;
// A journal header: magic 8, record count 4, checksum nonce 4, ...
inline constexpr int kJournalNonceOffset = 12;

// WAL: a 32-byte file header, then frames of [header 24][page]; the frame
// header starts with the page number, big-endian.
inline constexpr int kWalHeaderSize = 32;
inline constexpr int kWalFrameHeaderSize = 24;

static_assert(kPayloadEnd % kBlockSize == 0);
static_assert((kPayloadEnd - kSaltSize) % kBlockSize == 0);
static_assert(kHmacOffset + kHmacSize == kPageSize);

}  // namespace velk::dbcrypt::format
