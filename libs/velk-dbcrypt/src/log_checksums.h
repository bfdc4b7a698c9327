// The checksums of SQLite's two logs, computed over the bytes as stored:
// with a key, over the sealed page images, as the encrypted engine writes
// them. SQLite itself computes them over the plain pages it hands the file
// layer, so the shim replaces them on the way out and gives SQLite back
// the values it expects on the way in.
//
// WAL: each frame header ends in two 32-bit big-endian checksums, chained
// from the WAL header's own: s0 += w[i] + s1; s1 += w[i+1] + s0 over the
// frame header's first 8 bytes and then the page, the words read in the
// byte order the WAL header's magic names (its low bit: 1 big-endian).
//
// Rollback journal: each record ends in a 32-bit big-endian checksum, the
// journal header's nonce plus the page image's bytes at offsets
// page_size - 200, page_size - 400, ... down to (not including) 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::dbcrypt {

struct WalChecksum {
  std::uint32_t s0 = 0;
  std::uint32_t s1 = 0;
  bool operator==(const WalChecksum&) const = default;
};

// WAL magic numbers; the low bit chooses big-endian checksum words.
inline constexpr std::uint32_t kWalMagicLittle = 0x377f0682;
inline constexpr std::uint32_t kWalMagicBig = 0x377f0683;

// Offsets of the checksum pair in the WAL header and in a frame header.
inline constexpr int kWalHeaderChecksumOffset = 24;
inline constexpr int kWalFrameChecksumOffset = 16;
// The part of a frame header the frame checksum covers.
inline constexpr int kWalFrameChecksummed = 8;

std::uint32_t load_be32(const std::uint8_t* p);
void store_be32(std::uint8_t* p, std::uint32_t v);

// Continues `seed` over `n` bytes (a multiple of 8).
WalChecksum wal_checksum(bool big_endian, WalChecksum seed, const std::uint8_t* data,
                         std::size_t n);

// The checksum of one frame: its header's first 8 bytes, then the page.
WalChecksum wal_frame_checksum(bool big_endian, WalChecksum previous,
                               const std::uint8_t* frame_header, const std::uint8_t* page,
                               std::size_t page_size);

WalChecksum load_wal_checksum(const std::uint8_t* p);
void store_wal_checksum(std::uint8_t* p, WalChecksum c);

// The sampled-byte sum of a journal record's page image (without the nonce).
std::uint32_t journal_page_sum(const std::uint8_t* page, int page_size);

}  // namespace velk::dbcrypt
