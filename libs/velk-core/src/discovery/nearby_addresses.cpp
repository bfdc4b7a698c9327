// The addresses announced for one nearby host, and which of them to dial.
// An announcement carries no signature: a stranger may repeat a host's uid,
// host id and signer id with any address. Each address is kept beside the
// others, and only a link that passed the handshake sets one apart.
#include <algorithm>
#include <cstring>

#include "velk/core/discovery/nearby.h"

using namespace velk_nearby;

namespace {

// Higher is dialled first: passed the handshake; announced by its host
// itself (the datagram came from that address); named by some datagram;
// failed; no usable address.
int standing(const velk_nearby_address& a) {
  if (a.port == 0) return 0;
  if (a.passed) return 4;
  if (a.failed) return 1;
  return a.from_sender ? 3 : 2;
}

}  // namespace

velk_nearby_address* velk_nearby_find_address(velk_nearby_entry& e, const uint8_t ip[4], uint16_t port) {
  for (velk_nearby_address& a : e.heard) {
    if (std::memcmp(a.ip.data(), ip, 4) == 0 && a.port == port) return &a;
  }
  return nullptr;
}

const velk_nearby_address* velk_nearby_address_to_ask(const velk_nearby_entry& e) {
  const auto rank = [](const velk_nearby_address& a) { return a.passed ? 2 : a.from_sender ? 1 : 0; };
  const velk_nearby_address* best = nullptr;
  for (const velk_nearby_address& a : e.heard) {
    if (a.port == 0) continue;
    if (best == nullptr || rank(a) > rank(*best) || (rank(a) == rank(*best) && a.heard >= best->heard)) best = &a;
  }
  return best;
}

// Among equals the newest heard: a host that moved is dialled where it went.
// When every address failed, none is offered (port 0), so that dialling
// goes on to the host's listed addresses; local discovery alone tries a
// failed address again, after its time-out.
void velk_nearby_choose_address(velk_nearby_entry& e) {
  const velk_nearby_address* best = nullptr;
  for (const velk_nearby_address& a : e.heard) {
    if (best == nullptr || standing(a) > standing(*best) ||
        (standing(a) == standing(*best) && a.heard >= best->heard)) {
      best = &a;
    }
  }
  if (best == nullptr) return;
  std::memcpy(e.address, best->ip.data(), 4);
  e.port = best->failed ? 0 : best->port;
}

bool velk_nearby_note_address(velk_nearby_entry& e, const uint8_t ip[4], uint16_t port, bool from_sender,
                              uint32_t now) {
  uint8_t before[4];
  std::memcpy(before, e.address, 4);
  const uint16_t before_port = e.port;
  // What nobody named for the expiry time goes; a dial under way ends first.
  std::erase_if(e.heard, [&](const velk_nearby_address& a) { return a.dial_cid == 0 && now - a.heard > kExpirySeconds; });
  velk_nearby_address* a = velk_nearby_find_address(e, ip, port);
  if (a == nullptr) {
    velk_nearby_address added;
    std::memcpy(added.ip.data(), ip, 4);
    added.port = port;
    added.from_sender = from_sender;
    if (e.heard.size() >= kAddressesPerEntry) {
      // The lowest standing, least recently heard, makes room; never an
      // address that passed, nor one above the new one. One being dialled
      // gives way only to an address above it (the host's own over what
      // others name): a dial that hangs must not keep that one undialled.
      auto victim = e.heard.end();
      for (auto it = e.heard.begin(); it != e.heard.end(); ++it) {
        if (it->passed || standing(*it) > standing(added)) continue;
        if (it->dial_cid != 0 && standing(*it) >= standing(added)) continue;
        if (victim == e.heard.end() || standing(*it) < standing(*victim) ||
            (standing(*it) == standing(*victim) && it->heard < victim->heard)) {
          victim = it;
        }
      }
      if (victim == e.heard.end()) return false;  // not kept
      e.heard.erase(victim);
    }
    e.heard.push_back(added);
    a = &e.heard.back();
  }
  a->heard = now;
  a->from_sender = a->from_sender || from_sender;
  velk_nearby_choose_address(e);
  return std::memcmp(before, e.address, 4) != 0 || before_port != e.port;
}
