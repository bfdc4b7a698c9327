/*
 * Computes and stores the checksums of SQLite's WAL and rollback journal as pure functions over
 * caller-owned buffers, so a chain's state travels only through the WalChecksum values passed in
 * and returned.
 */
#include "log_checksums.h"

namespace velk::dbcrypt {

std::uint32_t load_be32(const std::uint8_t* p) {
  // Each byte is widened before the shift, as a byte of 0x80 or more shifted by 24 would overflow
  // a signed int.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void store_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

namespace {

std::uint32_t load_le32(const std::uint8_t* p) {
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) |
         std::uint32_t{p[0]};
}

}  // namespace

WalChecksum wal_checksum(bool big_endian, WalChecksum seed, const std::uint8_t* data,
                         std::size_t n) {
  std::uint32_t s0 = seed.s0;
  std::uint32_t s1 = seed.s1;
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint32_t a = big_endian ? load_be32(data + i) : load_le32(data + i);
    const std::uint32_t b = big_endian ? load_be32(data + i + 4) : load_le32(data + i + 4);
    // The order matters: s1 uses the s0 just updated. From seed {0, 0}, words 1 and 2 give {1, 3},
    // then 3 and 4 give {7, 14}; sums wrap at 32 bits.
    s0 += a + s1;
    s1 += b + s0;
  }
  return {s0, s1};
}

WalChecksum wal_frame_checksum(bool big_endian, WalChecksum previous,
                               const std::uint8_t* frame_header, const std::uint8_t* page,
                               std::size_t page_size) {
  const WalChecksum head = wal_checksum(big_endian, previous, frame_header, kWalFrameChecksummed);
  return wal_checksum(big_endian, head, page, page_size);
}

WalChecksum load_wal_checksum(const std::uint8_t* p) { return {load_be32(p), load_be32(p + 4)}; }

void store_wal_checksum(std::uint8_t* p, WalChecksum c) {
  store_be32(p, c.s0);
  store_be32(p + 4, c.s1);
}

std::uint32_t journal_page_sum(const std::uint8_t* page, int page_size) {
  std::uint32_t sum = 0;
  // A 4096-byte page samples offsets 3896, 3696 and so on down to 96, 20 bytes in all.
  for (int i = page_size - 200; i > 0; i -= 200) sum += page[i];
  return sum;
}

}  // namespace velk::dbcrypt
