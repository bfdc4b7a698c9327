// Which of two connections for the same (luid, ruid, rhid), authenticated by
// the same peer signer (rsid), survives once a handshake completes. The host
// id is only the peer's claim, so a link of another signer is never a
// duplicate whatever host it names: the better transport class wins (direct TCP over uTP
// over relayed); on a tie between one outgoing and one incoming connection,
// the one opened by the host with the smaller host id survives, so both ends
// agree without talking.
#pragma once

#include <array>
#include <cstdint>

struct velk_core;
struct velk_connection;

using velk_id32 = std::array<uint8_t, 32>;

enum class velk_transport_class { relayed = 0, utp = 1, direct_tcp = 2 };

// What the rule (and the operations that end links) need to know about a
// connection.
struct velk_connection_facts {
  uint32_t cid = 0;  // never reused: tells a reused slot from the link it held
  bool connected = false;
  bool closing = false;
  bool contact_request = false;
  bool outgoing = false;
  velk_transport_class transport = velk_transport_class::direct_tcp;
  velk_id32 luid{};
  velk_id32 ruid{};
  velk_id32 rhid{};
  velk_id32 rsid{};  // the peer's signer that authenticated the link
};

enum class velk_duplicate_verdict { not_a_duplicate, close_new, close_existing };

// Compares the new connection with one existing connection.
velk_duplicate_verdict velk_duplicate_judge(const velk_connection_facts& fresh,
                                            const velk_connection_facts& existing,
                                            const velk_id32& own_host_id);

// Applies the rule between `fresh` and every other pool slot in index order,
// closing the losers through the pool. Returns false when `fresh` itself was
// closed (and the caller must stop handling it).
bool velk_resolve_duplicates(velk_core* core, velk_connection* fresh);
