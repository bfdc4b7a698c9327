// Local discovery: every core broadcasts one datagram per local identity
// every 5 seconds (nearby_format.h) and keeps what it hears in a table of 64
// entries, which feeds nearby.list, the choice of address when dialling, and
// an immediate TCP connection to a contact heard on the network.
//
// Owned by the core's services for the life of the core. Core thread only.
// Time is the core's seconds counter.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velk/core/diagnostics.h"
#include "velk/core/discovery/nearby_format.h"
#include "velk/core/services.h"

struct velk_core;
struct velk_request;
class velk_tcp_pool;

// An address announced for an entry's host, and what dialling it showed.
// Announcements are unsigned: anyone may name any address for any host, so
// only the handshake tells the host's own from a stranger's.
struct velk_nearby_address {
  std::array<uint8_t, 4> ip{};
  uint16_t port = 0;           // 0: no usable address (a relay transport)
  bool from_sender = false;    // named by a datagram from that very address
  bool passed = false;         // a link to it passed the handshake
  bool failed = false;         // the last dial to it ended before that
  uint32_t failed_at = 0;      // core seconds, when failed
  uint32_t heard = 0;          // core seconds of the last datagram naming it
  uint32_t dial_cid = 0;       // our dial to it under way; 0 for none
  uint32_t dial_started = 0;   // core seconds, when dialled
};

struct velk_nearby_entry {
  uint8_t in_use = 0;
  uint32_t kind = 0;  // velk_nearby::kKindLocal or kKindContactRequest
  std::array<uint8_t, 32> uid{}, host_id{}, rsid{}, signer_id{}, pubkey{};
  char name[48] = {};
  uint8_t claim = 0;
  uint32_t last_seen = 0;  // core seconds of the last datagram from this uid and host
  // The address to dial: kind 1, the best of `heard` (one that passed the
  // handshake, else one its host announced itself, else the newest; port 0
  // when all failed).
  uint8_t address[4] = {};  // most significant byte first
  uint16_t port = 0;        // 0: no usable address
  std::vector<uint8_t> meta;   // kind 3: the contact request's meta
  std::optional<std::string> product;  // kind 1: meta.product of the datagram
  std::vector<velk_nearby_address> heard;  // kind 1: at most kAddressesPerEntry
};

inline bool velk_nearby_same_id(const std::array<uint8_t, 32>& a, const uint8_t* b) {
  return std::memcmp(a.data(), b, 32) == 0;
}

// Notes an address a datagram named for the entry's host (`from_sender`: the
// datagram came from it), forgetting addresses not heard for the expiry
// time, and chooses the address to dial; true when that changed.
bool velk_nearby_note_address(velk_nearby_entry& e, const uint8_t ip[4], uint16_t port, bool from_sender,
                              uint32_t now);
// Chooses the entry's address to dial among those heard.
void velk_nearby_choose_address(velk_nearby_entry& e);
velk_nearby_address* velk_nearby_find_address(velk_nearby_entry& e, const uint8_t ip[4], uint16_t port);
// Where a request the owner picked from Nearby goes: the best address heard
// with a port, failed or not, since a dial that failed may have met a
// refusal that no longer holds (a device removed, whose identity was then
// deleted and is being joined again). Nothing when none was announced.
const velk_nearby_address* velk_nearby_address_to_ask(const velk_nearby_entry& e);

// One parsed announcement; the reader's view of a datagram.
struct velk_nearby_announcement {
  std::array<uint8_t, 32> uid{}, signer_id{}, host_id{}, pubkey{};
  std::string name;
  bool claim = false;
  std::optional<std::string> product;
  std::string transport;
};

// Parses "V." + map within `length` bytes; false (after logging why, where
// the datagram is malformed rather than foreign) when it is to be dropped.
bool velk_nearby_parse(const uint8_t* bytes, size_t length, velk_nearby_announcement* out);
// Encodes one announcement ("V." + map) into `out` (at most 332 bytes); the
// length, 0 when it does not fit.
size_t velk_nearby_encode(const velk_nearby_announcement& a, uint8_t* out, size_t size);

class velk_lan_discovery final : public velk_local_discovery {
 public:
  velk_lan_discovery(velk_core* core, velk_tcp_pool* pool, bool listen);
  ~velk_lan_discovery() override;
  velk_lan_discovery(const velk_lan_discovery&) = delete;
  velk_lan_discovery& operator=(const velk_lan_discovery&) = delete;

  // velk_nearby_init: the 5-second announcement timer.
  void start_timer();
  // velk_local_discovery_setup: the receiving socket on port 9090 (only
  // when listening is on).
  void setup() override;
  void announce(const uint8_t* uid) override;  // velk_nearby_announce
  bool host_address(std::string* out) override;
  void announce_all();                         // velk_nearby_announce_all
  // velk_local_discovery_broadcast: one datagram when broadcasting is on.
  void broadcast(const uint8_t* bytes, size_t length);

  // velk_nearby_receive: parses a datagram, updates the table and may dial.
  void receive(uint32_t sender_address, uint16_t sender_port, const uint8_t* bytes, size_t length);
  // An announcement heard here comes before an entry from a request; an
  // entry from a request past its time is not found.
  const velk_nearby_entry* find(const uint8_t* uid) const;
  const velk_nearby_entry* find_host(const uint8_t* uid, const uint8_t* host_id) const;
  void add(velk_nearby_entry entry);  // velk_nearby_add
  // An entry from a request for its requester's (uid, host): it replaces an
  // earlier one of the same, and a heard announcement of that host stands.
  void add_from_request(velk_nearby_entry entry);
  // Entries from requests not refreshed for the expiry time go (no datagram
  // need arrive for them to go, as with listening off).
  void drop_stale_request_entries();
  // Settles the dials of every entry (the announcement timer).
  void settle_all_dials();
  void clear();                       // velk_nearby_clear
  const std::array<velk_nearby_entry, velk_nearby::kTableSize>& table() const { return table_; }

  // ---- velk_loop_service ----
  void collect(velk_poll_set& set) override;
  void serve(const velk_poll_set& set) override;
  std::string describe(int fd) const override;
  bool descriptor_closed(int fd) override;

 private:
  void update_table(const velk_nearby_announcement& a, const uint8_t address[4], uint16_t port, bool from_sender);
  // A free slot for a contact's or an own device's announcement when the
  // table is full: a stranger's entry goes first, then the oldest entry of
  // a host the identity store does not list and that never passed the
  // handshake; a listed host's entry never goes. -1 for none (and for
  // strangers).
  int make_room(const velk_nearby_announcement& a);
  int standing(const std::array<uint8_t, 32>& uid, const std::array<uint8_t, 32>& host_id, bool passed) const;
  // A contact's or an own device's uid: such entries never wait for room.
  bool ours_or_contacts(const uint8_t* uid) const;
  void connect_at_once(const velk_nearby_announcement& a, const uint8_t address[4], uint16_t port);
  // What the pool shows of the entry's dials: a dial that ended before the
  // handshake failed; a direct link of the host that passed it proves the
  // addresses at its IP, whoever dialled.
  void settle_dials(velk_nearby_entry& e);
  velk_nearby_entry* entry_of(const uint8_t* uid, const uint8_t* host_id);
  void read_datagram();

  velk_core* core_;
  velk_tcp_pool* pool_;
  bool listen_;
  int fd_ = -1;
  bool route_forbidden_ = false;  // /proc/net/route refused us once: never again
  std::array<velk_nearby_entry, velk_nearby::kTableSize> table_{};
  static constexpr const char* kNoAddressSubject = "this host";
  velk::RepeatedLines no_address_log_ = velk_repeated_lines(1);
};

// An accepted contact request whose meta's "data" (1..1024 bytes) holds a
// map with a "name" (and "sid", "transports") adds an entry for the
// requester that expires as an announcement does. It names the requester
// alone, whatever the meta says: the request's uid, the key that signed it
// and the host it linked from. False when nothing is added (the meta has no
// such form, or the host the request came from is not known).
bool velk_nearby_add_from_request(velk_core* core, const velk_request& request);

// Creates the discovery service over the core's pool (call after the pool
// exists) and starts its timer.
void velk_nearby_init(velk_core* core, bool listen);
