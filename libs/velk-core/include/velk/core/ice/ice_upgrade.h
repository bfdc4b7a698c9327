// The move of a running relay connection onto a direct uTP stream over an
// ICE path, without a new handshake and without losing or reordering a byte.
// At most 8 upgrade sessions run at once.
//
// The larger side (memcmp of the uids, or of the host ids for two hosts of
// one identity) opens the uTP stream and writes the swap hello ("V." 0x14 and
// the 8-byte swap token naming the relay connection). Each side then writes
// its last frame on the relay (0x21, length 16, the tag of an empty
// plaintext) and from then on writes on uTP; uTP input that arrives before
// the peer's last frame was read waits in the session's pre-swap buffer.
// While a connection is between its two swaps nothing else may be sent on it.
//
// Core thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

#include "velk/core/services.h"

struct velk_ice_agent;
struct velk_utp_socket;
struct velk_rpc_server_req;
class velk_ice_agents;
class velk_utp_pool;

enum velk_upgrade_state : int32_t {
  VELK_UPGRADE_IDLE = 0,
  VELK_UPGRADE_GATHERING = 1,
  VELK_UPGRADE_POLLING_ANSWER = 2,
  VELK_UPGRADE_CONNECTING = 3,
  VELK_UPGRADE_CONNECTED = 4,
  VELK_UPGRADE_READY = 5,
  VELK_UPGRADE_FAILED = 6,
  VELK_UPGRADE_CLOSED = 7,
};
const char* velk_ice_upgrade_state_name(int32_t state);

enum velk_swap_stage : uint32_t {
  VELK_SWAP_NONE = 0,
  VELK_SWAP_SENT_UPGRADE = 1,
  VELK_SWAP_SENT_LAST = 2,
  VELK_SWAP_COMPLETE = 3,
};

inline constexpr int kVelkUpgradeSessions = 8;
inline constexpr size_t kVelkSwapHelloSize = 11;
inline constexpr uint32_t kVelkUpgradeLifetime = 300;  // seconds to reach READY
inline constexpr uint32_t kVelkSwapTimeout = 10;
inline constexpr uint32_t kVelkGatheringTimeout = 10;
inline constexpr uint32_t kVelkUpgradeRetryDelay = 5;

class velk_ice_upgrade_service;

// A failed first attempt, retried once after kVelkUpgradeRetryDelay.
struct velk_upgrade_retry {
  velk_id32 luid{}, ruid{};
  velk_connection* relay = nullptr;
  uint32_t count = 0;
};

struct velk_upgrade_session {
  bool in_use = false;
  int32_t slot = 0;
  int32_t state = VELK_UPGRADE_CLOSED;
  velk_id32 luid{}, ruid{};
  velk_ice_agent* agent = nullptr;
  velk_utp_socket* utp = nullptr;
  velk_connection* upgraded = nullptr;
  bool initiator = false;
  uint32_t start = 0;
  velk_rpc_server_req* open_request = nullptr;
  bool awaiting_accept = false;
  bool pending_close = false;
  uint32_t retry_count = 0;
  uint32_t swap_stage = VELK_SWAP_NONE;
  bool outgoing_swapped = false;
  bool incoming_swapped = false;
  std::vector<uint8_t> buffer;  // pre-swap uTP input
  std::array<uint8_t, 8> token{};
  velk_connection* relay = nullptr;
  velk_connection* swapping = nullptr;
  uint32_t swap_start = 0;
  // This side's last frame waits for the relay's earlier output; the
  // outgoing swap waits for the last frame to be fully written.
  bool last_due = false;
  uint32_t offer_id = 0;  // number of this side's open offer, 0 for none
  bool outgoing_due = false;
  std::array<uint8_t, kVelkSwapHelloSize> hello{};
  int32_t hello_count = 0;
  velk_ice_upgrade_service* owner = nullptr;
};

// The swap token of a connection: the first 8 bytes of SHA-256 over its in
// key XOR out key (the same value on both ends).
std::array<uint8_t, 8> velk_swap_token(const velk_connection* conn);
// velk_connection_send_last_frame: 0 when the frame was handed to the relay
// (a tail the relay did not take stays pending and goes out first); -1 when
// the connection is not connected, its output is blocked, or the transport
// is gone.
int velk_connection_send_last_frame(velk_connection* conn);

class velk_ice_upgrade_service final : public velk_ice_upgrade {
 public:
  explicit velk_ice_upgrade_service(velk_core* core);
  ~velk_ice_upgrade_service() override;

  // ---- velk_ice_upgrade ----
  int init() override;
  bool present() const override { return initialised_; }
  bool has_live_session(const velk_id32& luid, const velk_id32& ruid) const override;
  void start(velk_connection* conn) override;  // velk_ice_upgrade_start, result dropped
  void periodic() override;
  std::vector<velk_ice_session_view> sessions() const override;
  bool is_swapping(const velk_connection* conn) const override;
  void incoming_swap(velk_connection* conn) override;
  size_t drain_buffer(velk_connection* conn) override;
  void connection_closed(velk_connection* conn) override;
  // velk_ice_upgrade_abort_answers, for one relay.
  void abort_answers(const velk_id32& luid, uint32_t relay_address, uint16_t relay_port) override;
  void forget_socket(const velk_utp_socket* socket);

  int start_initiator(velk_connection* conn, uint32_t retry_count);
  // The "iceOffer" operation on the connection it arrived on.
  void op_ice_offer(velk_rpc_server_req* req, const uint8_t* args, size_t length);
  velk_upgrade_session* find(const velk_id32& luid, const velk_id32& ruid);
  velk_upgrade_session* slot(int index) { return &sessions_[static_cast<size_t>(index)]; }

  // ---- callbacks ----
  void on_gathering_done(velk_upgrade_session* s, velk_ice_agent* agent);
  void on_ice_state(velk_upgrade_session* s, int32_t state);
  void on_ice_recv(velk_upgrade_session* s, const uint8_t* data, size_t length);
  void on_offer_reply(uint32_t offer, bool error, const uint8_t* frame, size_t length);
  void on_offer_request_gone(velk_upgrade_session* s);
  void on_utp_connect(velk_upgrade_session* s);
  void on_utp_read(velk_upgrade_session* s, const uint8_t* data, size_t length);
  void on_utp_writable(velk_upgrade_session* s);
  void on_utp_end(velk_upgrade_session* s, bool error, int code);
  void retry(const velk_id32& luid, const velk_id32& ruid, velk_connection* relay, uint32_t count);
  void fire_retry(velk_upgrade_retry* record);

 private:
  velk_upgrade_session* take_slot();
  void free_session(velk_upgrade_session* s);
  // Answers the peer's open offer with the failure and forgets it.
  void refuse_open_offer(velk_upgrade_session* s);
  void fail(velk_upgrade_session* s);  // sweep failure: the one retry, then free
  bool retry_spent(const velk_connection* relay) const;
  bool larger_side(const velk_upgrade_session* s) const;
  bool live_connection(const velk_connection* conn) const;
  // Past its handshake, whether or not its "established" event was handled
  // yet: the peer's first requests can come in the same read.
  bool running_link(const velk_connection* conn) const;
  void install_socket(velk_upgrade_session* s, velk_utp_socket* socket);
  void outgoing_swap(velk_upgrade_session* s);
  // Writes the due last frame and runs the due outgoing swap as soon as the
  // relay output allows; false after failing the session.
  bool advance_swap(velk_upgrade_session* s);
  void finish_incoming(velk_upgrade_session* s, velk_connection* conn);
  // The path failed under a link that moved onto it or is between its two
  // swaps (after the last frame or the swap hello, the relay can no longer
  // carry it alone): the link closes at once, telling its apps, instead of
  // failing each write until the liveness check. A link still wholly on
  // its relay goes on there.
  void close_link_on_lost_path(velk_upgrade_session* s);
  void buffer_bytes(velk_upgrade_session* s, const uint8_t* data, size_t length);

  velk_core* core_;
  bool initialised_ = false;
  std::array<velk_upgrade_session, kVelkUpgradeSessions> sessions_{};
  uint32_t next_offer_id_ = 0;
  std::list<velk_upgrade_retry> retries_;  // waiting on their timers
  // Relay connections whose one retry was already scheduled, by either kind
  // of session: both sides fail and retry, and whichever side answers the
  // other's offer must not count its session as a first attempt again, or
  // the two would take turns retrying for as long as the link lives.
  std::vector<const velk_connection*> retried_;
};

std::unique_ptr<velk_ice_upgrade_service> velk_make_ice_upgrade(velk_core* core);
velk_ice_upgrade_service* velk_ice_upgrade_of(velk_core* core);
