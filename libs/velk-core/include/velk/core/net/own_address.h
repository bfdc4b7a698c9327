// The core's own direct address in its own host entries, so that an invite
// or join code made without a relay can be dialled on the local network:
// "velk://<IPv4>:<listen port>", the address chosen as the local-discovery
// announcement chooses it (the default-route interface's).
//
// Listed while the core accepts core connections and announces itself on
// the local network (no -b: a core that keeps its address from the LAN
// keeps it from contacts too), and only in an own host entry that lists no
// "relay://": a peer dials the first direct transport of a host before any
// relay, and a LAN address is of no use to a contact elsewhere; a core with
// a relay is found on the LAN by the relay-to-uTP upgrade.
//
// The core changes only the address it listed itself (the host entry's
// lan_transport, kept in the identity file) and those it listed before
// (lan_earlier), which an app that writes back an older list brings back:
// an address an app lists in the same entry stays, even the very one the
// core would list. Refreshed at start, with the own host entries and every
// 5 s, as the address may change. A core that lists none (-b, or -o: no
// listen socket) drops at start the one an earlier run listed; a listen
// socket lost at run time withdraws it at once.
// Core thread only.
#pragma once

#include <cstdint>
#include <string>

struct velk_core;

inline constexpr uint32_t kVelkOwnAddressRefreshSeconds = 5;

// The direct transport this core would list now; empty while it lists none
// (not accepting, -b, or no IPv4 address on the default-route interface).
std::string velk_core_own_direct_url(velk_core* core);
// Sets it as the core's own transport in the own host entry of every local
// identity (none where the entry lists a relay, or while it lists none).
void velk_core_refresh_own_address(velk_core* core);
// At start, after the listen socket was opened or left closed: refreshes
// now and every 5 s.
void velk_own_address_start(velk_core* core);
