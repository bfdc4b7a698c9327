// Relay clients: for each (relay endpoint, local identity) one control
// connection to a relay server, which tells the core when a peer waits; the
// core then opens a session connection that the relay joins to the peer
// (wire bytes in relay_format.h). Once a relay has answered, the identity's
// own host entry lists "relay://a.b.c.d:port" so that peers can dial it.
//
// The list is owned by the core's services and lives as long as the core;
// records are freed by relay.remove and with the identity they serve. Core
// thread only. Time is the
// core's seconds counter, so tests drive it with velk_core_tick.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "velk/core/diagnostics.h"
#include "velk/core/relay/relay_format.h"
#include "velk/core/ring_buffer.h"
#include "velk/core/services.h"

struct velk_core;

enum velk_relay_state : int32_t {
  VELK_RELAY_INITIAL = 0,
  VELK_RELAY_CONNECTING = 1,
  VELK_RELAY_OPEN = 2,
  VELK_RELAY_READ_SESSION_ID = 3,
  VELK_RELAY_CONNECTED = 4,
  VELK_RELAY_CLOSING = 5,  // named for relay.list; no transition leads here
  VELK_RELAY_WAIT_RECONNECT = 6,
};

// The names relay.list reports; "unknown" for any other value.
const char* velk_relay_state_name(int32_t state);

inline constexpr uint32_t kVelkRelayConnectTimeout = 30;  // seconds in "connecting"
// Seconds from the hello to the whole session id ("open",
// "read_session_id"), however the relay spaces its bytes: a relay that
// stays silent after the hello, or whose host went away, is left like one
// that refused.
inline constexpr uint32_t kVelkRelayAnswerTimeout = 30;
inline constexpr uint32_t kVelkRelaySilenceTimeout = 45;  // seconds without a byte
// Seconds in "wait_reconnect": 10 after a lost connection or a first failed
// attempt, twice as long after each further failure in a row, at most 300.
// An unreachable relay is thus tried a dozen times an hour, not every 11 s.
inline constexpr uint32_t kVelkRelayReconnectDelay = 10;
inline constexpr uint32_t kVelkRelayMaxReconnectDelay = 300;
inline constexpr uint32_t kVelkRelayRingSize = 64;
inline constexpr int kVelkRelayMaxLocalIdentities = 3;

struct velk_relay_client {
  int fd = -1;  // control connection; -1 when none is open
  std::array<uint8_t, 32> uid{};
  std::array<uint8_t, velk_relay::kSessionIdSize> session_id{};
  int32_t state = VELK_RELAY_INITIAL;
  ring_buffer ring{};  // over ring_memory: bytes read from the control connection
  std::array<uint8_t, kVelkRelayRingSize> ring_memory{};
  uint8_t address[4] = {};  // most significant byte first
  uint16_t port = 0;
  // Core seconds of the last connect completion, failure, disconnect or
  // received byte: "connected" ends after 45 s of silence.
  uint32_t last_activity = 0;
  // Core seconds when the client entered its state: every other state's
  // time-out counts from there, each attempt and each wait its own.
  uint32_t state_since = 0;
  // Attempts in a row that ended before the relay sent a session id.
  uint32_t failures = 0;
  // "Peer waiting" bytes not yet answered with a session: the relay joins
  // sessions to its diallers in order, so each is opened in turn, later if
  // the relay's quota is taken by sessions still on their way.
  uint32_t sessions_owed = 0;

  std::string endpoint() const;  // "a.b.c.d:port"
};

// The wait in "wait_reconnect" after `failures` failed attempts in a row
// (0: the connection was lost after the relay had answered).
uint32_t velk_relay_reconnect_delay(uint32_t failures);

// Opens the session connection asked for by ":"; false, and nothing opened,
// when it cannot be had now. The pool copies the session id.
class velk_relay_session_opener {
 public:
  virtual ~velk_relay_session_opener() = default;
  virtual bool open_relay_session(const uint8_t session_id[velk_relay::kSessionIdSize], const uint8_t address[4],
                                  uint16_t port) = 0;
};

class velk_relay_client_list final : public velk_relay_clients {
 public:
  // `serving`: the relay client option (-r, off with -n); without it the
  // control sockets are never served and clients time out in "connecting".
  velk_relay_client_list(velk_core* core, velk_relay_session_opener* sessions, bool serving);
  ~velk_relay_client_list() override;
  velk_relay_client_list(const velk_relay_client_list&) = delete;
  velk_relay_client_list& operator=(const velk_relay_client_list&) = delete;

  // Adds the repeating 1-second step to the core's timers.
  void start_timer();

  // ---- endpoints and records ----
  // velk_relay_add_one: nothing with -n or a text that does not parse;
  // without uid the first local identity; no duplicate (endpoint, uid).
  void add_one(const char* endpoint, const uint8_t* uid);
  // velk_relay_add: one client per local identity while there are at most 3.
  void add(const char* endpoint) override;
  void add_configured() override;
  bool empty() const override { return clients_.empty(); }
  std::vector<std::string> endpoints() const override;
  void add_for_identity(const uint8_t* uid) override;
  void close_for_identity(const uint8_t* uid) override;
  // relay.remove: closes and frees every client of that address and port;
  // the number removed.
  int remove(const uint8_t address[4], uint16_t port);
  const std::list<velk_relay_client>& clients() const { return clients_; }

  // ---- one client ----
  void connect(velk_relay_client* client, const uint8_t* uid);  // velk_relay_client_connect
  void close(velk_relay_client* client);                         // velk_relay_client_close
  void on_connect(velk_relay_client* client);
  // A failed attempt: one line with the reason and the wait before the next.
  void on_connect_fail(velk_relay_client* client, const char* reason);
  void on_disconnect(velk_relay_client* client);
  void on_data(velk_relay_client* client, const uint8_t* bytes, size_t length);
  void process(velk_relay_client* client);  // velk_relay_process
  void tick();                              // velk_relay_tick

  // ---- velk_loop_service ----
  void collect(velk_poll_set& set) override;
  void serve(const velk_poll_set& set) override;
  std::string describe(int fd) const override;
  bool descriptor_closed(int fd) override;

 private:
  void publish_transport(velk_relay_client* client);
  void log_failure(const velk_relay_client& client, const char* reason);
  void connect_finished(velk_relay_client* client);
  void read_one(velk_relay_client* client);
  // Opens the sessions owed while the pool takes them.
  void open_owed_sessions(velk_relay_client* client);
  uint32_t now() const;
  void enter(velk_relay_client* client, int32_t state);

  velk_core* core_;
  velk_relay_session_opener* sessions_;
  bool serving_;
  std::list<velk_relay_client> clients_;  // insertion order; stable addresses
  velk::RepeatedLines failures_log_ = velk_repeated_lines(64);  // per relay endpoint
};

// Creates the relay client list over the core's connection pool and starts
// its timer (velk_relay_init); call after the pool exists.
void velk_relay_init(velk_core* core, bool serving);
// "velk://" + the default relay endpoint (for new signers' transports).
std::string velk_relay_default_url();
