// The identity record kept by the core: its signers (with private keys for a
// local identity), contacts, hosts, genesis document and the in-memory join
// window. Records are plain values; the table (identity_db.h) owns the stored
// ones and callers may copy them freely.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using velk_id32 = std::array<uint8_t, 32>;

inline constexpr int kVelkMaxSigners = 16;
inline constexpr int kVelkMaxTransports = 4;
inline constexpr size_t kVelkNameSize = 48;       // 47 bytes of text and a NUL
inline constexpr size_t kVelkTransportSize = 64;  // 63 bytes of text and a NUL
// How many earlier own addresses the core remembers (oldest forgotten
// first): a core on a port of its choosing gets a new one each run, and a
// laptop one per network, so an app's list read long ago must still be
// recognised.
inline constexpr size_t kVelkMaxLanEarlier = 32;
inline constexpr size_t kVelkRoleSize = 16;       // 15 bytes of text and a NUL
inline constexpr size_t kVelkJoinCodeSize = 7;    // six digits and a NUL

struct velk_signer {
  uint8_t public_key[32] = {};
  uint8_t private_key[64] = {};  // seed || public key; zero when not held
  uint8_t has_private_key = 0;
  char name[kVelkNameSize] = {};
};

struct velk_host {
  uint8_t host_id[32] = {};  // the host's Ed25519 public key
  char name[kVelkNameSize] = {};
  char transports[kVelkMaxTransports][kVelkTransportSize] = {};
  uint8_t transport_count = 0;
  char role[kVelkRoleSize] = {};
  uint32_t last_seen = 0;  // Unix seconds; 0 when never reported
  uint8_t is_public = 0;
  // In this core's own entries: the transport the core listed itself (its
  // LAN address), the only one it ever changes; empty when none. Kept in the
  // identity file, so that a later run knows it too; never sent to peers.
  char lan_transport[kVelkTransportSize] = {};
  // Set once this version's core manages the entry's own address (the file
  // then carries "lan_transport", empty when none). An own entry without it
  // comes from an earlier version, which replaced every velk:// address of
  // its own entry with its LAN address: all of them are taken as the core's.
  uint8_t lan_managed = 0;
  // The addresses the core listed before its present one, newest first.
  // Still the core's: an app that writes back an older list brings them
  // back, and the core takes them out again. Kept in the identity file; at
  // most kVelkMaxLanEarlier, and empty in every entry but the core's own.
  std::vector<std::string> lan_earlier;

  bool operator==(const velk_host&) const = default;
};

struct velk_identity {
  uint8_t uid[32] = {};
  char name[kVelkNameSize] = {};
  velk_signer signers[kVelkMaxSigners] = {};
  int32_t signer_count = 0;
  std::vector<velk_id32> contacts;  // in the order they were added
  std::vector<velk_host> hosts;     // front is the head of the host list
  uint8_t has_private_key = 0;      // any signer holds a private key: local
  std::vector<uint8_t> genesis;     // empty when the identity came without it
  // The identity document's entries that make this device's signer one
  // (an encoded array, signer_proof_format.h); empty when the genesis
  // lists it or none were given.
  std::vector<uint8_t> signer_entries;
  uint8_t head_hash[32] = {};
  uint8_t head_hash_present = 0;
  // The join window lives only in memory (never written, cleared on copy).
  uint8_t join_enabled = 0;
  char join_code[kVelkJoinCodeSize] = {};
  uint32_t join_expiry = 0;  // on the core's seconds counter; 0: no expiry
  uint8_t wrong_join_codes = 0;
};

// Copies at most size-1 bytes of text and a NUL; a longer text is cut.
void velk_copy_text(char* destination, size_t size, const char* text);

// 1 when any of the first signer-count signers holds a private key.
uint8_t velk_identity_compute_local(const velk_identity& identity);

void velk_identity_close_join_window(velk_identity* identity);
