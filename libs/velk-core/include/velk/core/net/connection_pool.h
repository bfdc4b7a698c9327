// The fixed pool of 100 core-to-core connections and their TCP transport.
//
// The pool is allocated once at start and never grows; a slot's 4 MiB receive
// ring is allocated on its first use and kept for every later use. Slots are
// named by index 0..99 or by (luid, ruid, rhid). Core thread only; a pointer
// to a slot held across turns must be checked with is_valid() and its
// context state, since a slot can be released and reused in between.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "velk/core/diagnostics.h"
#include "velk/core/listen_backoff.h"
#include "velk/core/net/connection.h"
#include "velk/core/net/listed_dials.h"
#include "velk/core/net/own_device_refusals.h"
#include "velk/core/relay/relay_client.h"
#include "velk/core/services.h"

struct velk_core;
struct velk_host;
struct velk_request;
class velk_request_links;
class velk_dh_spare;

inline constexpr int kVelkPoolSize = 100;
inline constexpr uint32_t kVelkSetupTimeout = 40;  // seconds without input
inline constexpr uint32_t kVelkPingAfter = 10;
inline constexpr uint32_t kVelkPingTimeout = 40;
// Unauthenticated incoming connections must not lock honest peers out: at
// most this many unfinished ones per source address, and none may take
// longer than kVelkHelloTimeout seconds to send its hello.
inline constexpr int kVelkMaxUnfinishedPerSource = 8;
// Slots that only this core's own dials may take: however many incoming links
// arrive, directly or through a relay, the core can still dial out.
inline constexpr int kVelkOutgoingReserve = 10;
// Milliseconds of a loop turn after which connections still in their
// handshake wait for the next turn: a burst of hellos does not stall the loop.
inline constexpr uint64_t kVelkHandshakeTurnBudgetMs = 20;
inline constexpr uint32_t kVelkHelloTimeout = 10;
// Incoming links that carry only contact requests come from strangers: at
// most this many from one address, this many parked for one key, and this
// many in all, so that they never hold more than a small part of the pool
// and a contact always finds a slot. Past a bound the oldest link of it
// goes for the new one. A parked request's link is held only as long as
// its requester waits before asking again.
inline constexpr int kVelkRequestLinksPerAddress = kVelkMaxUnfinishedPerSource;
inline constexpr int kVelkRequestLinksPerKey = 2;
inline constexpr int kVelkRequestLinks = 16;

class velk_tcp_pool final : public velk_connection_pool, public velk_c2c_env, public velk_relay_session_opener {
 public:
  explicit velk_tcp_pool(velk_core* core);
  ~velk_tcp_pool() override;
  velk_tcp_pool(const velk_tcp_pool&) = delete;
  velk_tcp_pool& operator=(const velk_tcp_pool&) = delete;

  // velk_core_connection_pool_init: the liveness sweep as a 1-second timer.
  void start_timers();

  // ---- slots and lookups ----
  // velk_connection_init: the lowest free slot, "in_making"; null when full.
  velk_connection* init_connection(const uint8_t* luid, const uint8_t* ruid);
  bool is_valid(const velk_connection* conn) const;
  int index_of(const velk_connection* conn) const;
  velk_connection* slot(int index) { return &slots_[static_cast<size_t>(index)]; }
  velk_connection* find(const uint8_t* luid, const uint8_t* ruid, const uint8_t* rhid);
  velk_connection* find_latest(const uint8_t* luid, const uint8_t* ruid, const uint8_t* rhid);
  bool exists(const uint8_t* luid, const uint8_t* ruid);
  // A contact-request link of the pair, in any state but free; with `live`
  // only one that is connected and running; with `code` only one dialled
  // from a code listing exactly these signer keys.
  velk_connection* find_contact_request(const uint8_t* luid, const uint8_t* ruid, bool live,
                                        const std::vector<std::array<uint8_t, 32>>* code = nullptr);
  // The live link on which a requester asked this core: incoming, of the
  // pair, proven by `key`; null when none.
  velk_connection* find_requester_link(const uint8_t* luid, const uint8_t* ruid, const uint8_t key[32]);
  void close_all();

  // ---- transport glue ----
  // Appends received bytes; a chunk that does not fit closes the link.
  void feed_rx(velk_connection* conn, const uint8_t* bytes, int length);
  uint32_t rx_free(const velk_connection* conn) const;
  // 0 written all (or corked: "writable" then waits for the corked write);
  // 1 still short; -1 send error.
  int flush_pending(velk_connection* conn);
  // The frames the link corked this turn, in one write; a tail the socket
  // does not take becomes its pending output. -1 when the write failed
  // (errno): the frames are dropped and the caller closes the link.
  int write_corked(velk_connection* conn);
  // Transport events: 0 connected as client, 1/3 disconnected, 2 accepted,
  // 4 relay session connected.
  void transport_event(velk_connection* conn, int event);
  // Takes a slot for an accepted descriptor. A source with its quota of
  // unfinished connections is refused; a full pool makes room by closing
  // its oldest unfinished incoming connection.
  enum class accept_result { accepted, source_limit, pool_full };
  accept_result accept(int fd, uint32_t address, uint16_t port);

  // velk_open_connection: a TCP connection for a slot taken with
  // init_connection (local discovery, nearby.contactRequest).
  void open_direct(velk_connection* conn, uint32_t address, uint16_t port) { open_connection(conn, address, port); }

  // ---- dialling ----
  // velk_core_connect_address: 0, or 1 when an identity is missing.
  int connect_address(const uint8_t* luid, const uint8_t* ruid, const uint8_t* rhid, uint32_t address,
                      uint16_t port);
  // velk_core_connect_host: one host entry of a contact, first usable
  // transport wins (direct before relay), passing over those that failed
  // since the host was last reached; with none left, a DHT lookup as for a
  // host that lists none.
  void connect_host(const uint8_t* luid, const uint8_t* ruid, const velk_host& host);
  // velk_core_connect: every host entry of ruid (or the one with rhid) when
  // ruid is luid itself or a contact of it; the number of entries dialled.
  int connect(const uint8_t* luid, const uint8_t* ruid, const uint8_t* rhid);
  // velk_core_connect_pin: a pinned peer, all its hosts when rhid is zero.
  // Without host entries "always" (0) goes on as connect_by_uid and "eager"
  // only to the local network; a pinned host id without an entry makes an
  // "always" pin look the contact up in the DHT at once.
  void connect_pin(const uint8_t* luid, const uint8_t* ruid, const uint8_t* rhid, uint8_t policy);
  // velk_core_connect_by_uid: a contact without usable host entries and no
  // link: its local-discovery address, else a rate-limited DHT lookup.
  void connect_by_uid(const uint8_t* luid, const uint8_t* ruid);
  // Dials the local-discovery entry of ruid; false when there is none.
  bool connect_nearby(const uint8_t* luid, const uint8_t* ruid);
  // velk_core_pin_redial (every 30 s): the pins with policy "always".
  void pin_redial();
  // The liveness sweep (velk_core_connection_check).
  void check(uint32_t now);
  // The other devices of the own identity `uid` refuse this device's
  // signer, as far as this core's dials show (own_device_refusals.h).
  bool own_devices_refuse(const uint8_t* uid);

  // ---- velk_relay_session_opener (relay_session.cpp) ----
  // A relay's sessions are one source, held to the quota per source from
  // the moment each is opened: past it a new session closes the oldest that
  // has joined a dialler (of the dialler holding the most) rather than being
  // refused, since the newest may be the honest one. False, and nothing
  // opened, when no slot could be had or every session of the relay is
  // still on its way there; the caller asks again later.
  bool open_relay_session(const uint8_t session_id[10], const uint8_t address[4], uint16_t port) override;

  // ---- velk_connection_pool ----
  int size() const override { return kVelkPoolSize; }
  velk_connection* at(int index) override;
  velk_connection_facts facts(const velk_connection* conn) const override;
  void mark_connected(velk_connection* conn) override;
  void process_data(velk_connection* conn) override { velk_core_process_data(conn); }
  void close(velk_connection* conn) override;  // velk_close_connection
  // Opens an outgoing contact-request link carrying the request's meta;
  // false when no attempt was started.
  bool dial_contact_request(const velk_request& request, const char* transport);
  void send_peers_request(velk_connection* conn) override;
  bool reads_paused() const override;
  void resume_reads() override { read_paused_.fill(false); }
  // velk_core_maintain_connections: own other hosts, pins, then contacts.
  void maintain() override;
  void collect(velk_poll_set& set) override;
  void serve(const velk_poll_set& set) override;
  void flush_output() override;
  std::string describe(int fd) const override;
  bool descriptor_closed(int fd) override;

  // ---- velk_c2c_env ----
  velk_identity_db* identities() override;
  const uint8_t* host_id() const override;
  std::vector<std::string> relay_endpoints() const override;
  uint32_t now() const override;
  void handshake_complete(velk_connection* conn) override;
  void handle_message(velk_connection* conn, const uint8_t* bytes, size_t length) override;
  std::unique_ptr<velk_dh_context, velk_dh_deleter> server_dh_key(uint8_t* public_value) override;
  velk::RepeatedLines& refused_links() override { return refused_links_; }
  // ---- links that carry only requests (request_link_bounds.cpp) ----
  // Past the bound of its address, or in all, a link of that bound is
  // closed for the new one: the one parked longest (its request stays
  // stored and its requester asks again), else the oldest still on its way.
  bool admit_request_link(velk_connection* conn) override;
  // The link's request waits for the owner: the link is held `hold` seconds
  // of the wall clock, and a key's older parked links go past its bound.
  void park_request_link(velk_connection* conn, uint32_t hold);

 private:
  // Closes parked links held their time (from the liveness sweep).
  void release_parked_links();
  // Incoming contact-request links that `pick` picks, this one left out.
  int count_request_links(const velk_connection* besides,
                          const std::function<bool(const velk_connection&)>& pick) const;
  // The link parked longest among those `pick` picks; null when none is.
  velk_connection* longest_parked(const std::function<bool(const velk_connection&)>& pick);
  // The request link `pick` picks to close for `arriving`: the one parked
  // longest, else the oldest; null when there is none but `arriving`.
  velk_connection* request_link_to_close(const velk_connection* arriving,
                                         const std::function<bool(const velk_connection&)>& pick);
  void reset_slot(velk_connection* conn);  // back-pointers and the RPC client's wiring
  void open_connection(velk_connection* conn, uint32_t address, uint16_t port);
  // A link for (luid, ruid, rhid) that is not relayed is made or running.
  bool direct_attempt_running(const uint8_t* luid, const uint8_t* ruid, const uint8_t* rhid) const;
  // ---- dials at listed addresses (dialling.cpp) ----
  // Dials `url`, a listed address of the host, and remembers the dial.
  void dial_listed(const uint8_t* luid, const uint8_t* ruid, const velk_host& host, const char* url,
                   uint32_t address, uint16_t port, bool relay);
  // A link ends: a listed dial that never reached its host counts its
  // address as failed; when the host has no other address left, its uid is
  // due for a DHT lookup.
  void listed_dial_ended(const velk_connection* conn);
  // The lookups due, from the liveness sweep rather than from inside a
  // release: a record found at once rewrites host entries.
  void look_up_unreachable_hosts();
  void release(velk_connection* conn);
  // ---- own devices' answers (own_device_dials.cpp) ----
  // The peer closed the link: a direct dial of an own identity's device
  // closed before any answer to its hello is a refusal of this device.
  void own_dial_closed_by_peer(const velk_connection* conn);
  // The link ends: one that ran is a link with a device of the identity,
  // a dial that got an answer is one from a device that lists this one.
  void own_link_ended(const velk_connection* conn);
  void own_link_up(const velk_connection* conn);
  bool own_link_running(const uint8_t* uid) const;
  // The suspicion of `uid` changed: the admin apps re-read the identities.
  void own_standing_changed(const uint8_t* uid);
  void read_socket(velk_connection* conn);
  void connect_finished(velk_connection* conn);

  // Incoming, handshake not finished: what a flood consists of.
  static bool unfinished_incoming(const velk_connection& c);
  // Unfinished incoming links that `of_source` picks.
  int count_unfinished(const std::function<bool(const velk_connection&)>& of_source) const;
  // The oldest of them that may be closed: a relay session still on its way
  // to the relay holds no dialler yet, and closing it would leave the relay
  // a dialler that no later session serves in turn.
  velk_connection* oldest_unfinished(const std::function<bool(const velk_connection&)>& of_source);
  bool evict_oldest_unfinished();
  // Closes the oldest running link of the remote identity holding the most;
  // false when none holds more than one.
  bool give_up_running_link();
  // A relay session has sent its session hello: the relay joins it to the
  // dialler waiting longest.
  static bool relay_session_joined(const velk_connection& c);
  // The session of that relay to close for a new one (relay_session.cpp).
  velk_connection* relay_session_to_close(uint32_t ip, uint16_t port);
  // An incoming link may take a slot: more than the outgoing reserve is
  // free, or the oldest unfinished incoming link was closed to make room,
  // else a spare running link of the identity holding the most.
  bool room_for_incoming();

  velk_core* core_;
  std::unique_ptr<velk_connection[]> slots_;
  velk_log_throttle source_limit_log_{3, 100};
  velk_log_throttle eviction_log_{3, 100};
  velk_log_throttle relay_source_log_{3, 100};
  velk_log_throttle ring_full_log_{3, 1000};
  velk_log_throttle request_bound_log_{3, 100};
  std::unique_ptr<velk_request_links> request_links_;
  friend void velk_core_connection_pool_init(velk_core* core);
  uint32_t next_cid_ = 1;
  // Per slot: its input waits for an app to drain its queue.
  std::array<bool, kVelkPoolSize> read_paused_{};
  // The slot the next serve starts at: the first one the budget deferred.
  int first_served_ = 0;
  std::unique_ptr<velk_dh_spare> dh_spare_;  // answers hellos; made again after each serve
  velk_listed_dials listed_dials_;
  velk_own_device_refusals own_refusals_;
  std::vector<velk_id32> lookups_due_;  // contacts none of whose listed addresses answer
  // "No listed address ... answers" per host: once, then counted, until a
  // link with the host passes the handshake.
  velk::RepeatedLines unreachable_hosts_log_ = velk_repeated_lines(velk_listed_dials::kMaxHosts);
  velk::RepeatedLines refused_links_ = velk_repeated_lines(1024);
};

// velk_tcp_write: the TCP send function.
int velk_tcp_write(velk_connection* conn, const uint8_t* bytes, size_t length);

// setup_velk_server and accepting: hands accepted descriptors to the pool.
class velk_tcp_listen_socket final : public velk_listen_socket {
 public:
  velk_tcp_listen_socket(velk_core* core, velk_tcp_pool* pool) : core_(core), pool_(pool) {}
  ~velk_tcp_listen_socket() override;
  void open(uint16_t port, bool any_port, bool or_free) override;
  void collect(velk_poll_set& set) override;
  void serve(const velk_poll_set& set) override;
  std::string describe(int fd) const override;
  bool descriptor_closed(int fd) override;
  bool listening() const override { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  velk_core* core_;
  velk_tcp_pool* pool_;
  int fd_ = -1;
  velk_log_throttle accept_errors_{5, 1000};
  velk_listen_backoff backoff_;
};

// Puts the pool and the listen socket into the core's services, creates the
// core-to-core servers and gives the request store its links.
void velk_core_connection_pool_init(velk_core* core);
// The core's pool; null while the core runs without one.
velk_tcp_pool* velk_core_tcp_pool(velk_core* core);
