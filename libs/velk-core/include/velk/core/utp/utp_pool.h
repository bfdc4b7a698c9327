// The core's uTP sockets: a fixed pool of 32 reliable streams, all served by
// one uTP context. The pool owns no UDP socket: each stream's datagrams travel
// over an ICE agent's path. To the uTP library every path looks like its own
// IPv4 peer on a stand-in loopback address:
//   - outgoing socket in slot i: 127.0.0.(1 + i), port 10000 + i;
//   - incoming socket accepted on ICE agent slot j: 127.0.1.j, port 20000 + j.
// Nothing is ever sent to those addresses; they only name the path.
//
// Core thread only; the socket callbacks run inside the feed, ack, timeout
// and write calls.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "velk/core/services.h"
#include "velk/utp/utp.h"

struct velk_ice_agent;
class velk_ice_agents;
struct velk_utp_socket;

enum velk_utp_state : int32_t {
  VELK_UTP_NEW = 0,
  VELK_UTP_CONNECTING = 1,
  VELK_UTP_CONNECTED = 2,
  VELK_UTP_CLOSING = 3,
  VELK_UTP_CLOSED = 4,
  VELK_UTP_ERROR = 5,
};
const char* velk_utp_state_name(int32_t state);

// The owner's callbacks (an upgrade session or a connection); each gets the
// owner's context. on_error's code is the library's: 0 refused, 1 reset,
// 2 timed out.
struct velk_utp_socket_callbacks {
  void (*on_connect)(velk_utp_socket* socket, void* ctx) = nullptr;
  void (*on_read)(velk_utp_socket* socket, const uint8_t* data, size_t length, void* ctx) = nullptr;
  void (*on_writable)(velk_utp_socket* socket, void* ctx) = nullptr;
  void (*on_error)(velk_utp_socket* socket, int code, void* ctx) = nullptr;
  void (*on_close)(velk_utp_socket* socket, void* ctx) = nullptr;
};

struct velk_utp_socket {
  bool in_use = false;
  int32_t slot = 0;
  velk::utp::Socket* lib = nullptr;  // null once the library destroyed it
  int32_t state = VELK_UTP_NEW;
  sockaddr_storage peer{};
  socklen_t peer_length = 0;
  velk_ice_agent* agent = nullptr;
  velk_utp_socket_callbacks callbacks;
  void* context = nullptr;
  uint64_t bytes_sent = 0, bytes_received = 0;
  uint32_t created = 0;
  bool close_requested = false;
};

inline constexpr int kVelkUtpSockets = 32;
inline constexpr size_t kVelkUtpMtu = 1200;

class velk_utp_pool final : public velk_utp {
 public:
  // `ice` carries the datagrams (null: nothing can be sent).
  velk_utp_pool(velk_core* core, velk_ice_agents* ice);
  ~velk_utp_pool() override;
  velk_utp_pool(const velk_utp_pool&) = delete;
  velk_utp_pool& operator=(const velk_utp_pool&) = delete;

  // ---- velk_utp ----
  int init() override;      // velk_utp_init: 0, or -1 when already initialised
  void periodic() override;  // deferred acks and timeouts, every loop turn
  bool ready() const { return ctx_ != nullptr; }

  // velk_utp_connect_over_ice: an outgoing socket on the agent's path.
  velk_utp_socket* connect_over_ice(velk_ice_agent* agent);
  // velk_utp_accept_over_ice: feeds the first datagram of an incoming
  // connection; the socket accepted on that agent, or null.
  velk_utp_socket* accept_over_ice(velk_ice_agent* agent, const uint8_t* data, size_t length);
  // velk_utp_process_udp: a datagram of an existing socket's path. Its
  // acknowledgement waits for periodic(), which the loop runs after every
  // datagram of the turn was fed: one ack per batch instead of one per
  // datagram halves the datagrams a bulk stream costs.
  void process_udp(velk_utp_socket* socket, const uint8_t* data, size_t length);
  // velk_utp_write: only when connected; the count taken, or -1.
  long write(velk_utp_socket* socket, const uint8_t* data, size_t length);
  // velk_utp_close_socket: once per socket; a stale pointer only logs.
  void close_socket(velk_utp_socket* socket);
  // velk_utp_close_for_agent.
  void close_for_agent(const velk_ice_agent* agent);
  void set_callbacks(velk_utp_socket* socket, const velk_utp_socket_callbacks& callbacks, void* ctx);
  // The pointer is the start of a slot in use.
  bool is_pool_socket(const void* pointer) const;

  // Where connections that arrive outside an ICE path go (velk_utp_set_accept_cb).
  using accept_fn = void (*)(velk_core* core, velk_utp_socket* socket);
  void set_accept_cb(accept_fn fn) { accept_cb_ = fn; }
  // Told when the library destroyed a socket, so that nothing keeps it
  // (velk_utp_forget_socket); the slot is freed after it returns.
  void set_forget_hook(std::function<void(velk_utp_socket*)> hook) { forget_hook_ = std::move(hook); }

  velk_utp_socket* slot(int index) { return &slots_[static_cast<size_t>(index)]; }
  const velk_utp_socket* slot(int index) const { return &slots_[static_cast<size_t>(index)]; }
  uint32_t now() const;

  // ---- library callbacks (velk_utp_*_cb) ----
  void on_send(const uint8_t* data, size_t length, const sockaddr* to, socklen_t to_length);
  void on_accept(velk::utp::Socket& lib);
  void on_state(velk_utp_socket* socket, velk::utp::SocketEvent event);
  void on_error(velk_utp_socket* socket, velk::utp::SocketError error);

 private:
  velk_utp_socket* take_slot();
  velk_utp_socket* find_by_peer(const sockaddr_in& to);
  void forget_socket(velk_utp_socket* socket);
  void release(velk_utp_socket* socket);

  velk_core* core_;
  velk_ice_agents* ice_;
  velk::utp::ContextPtr ctx_;
  std::array<velk_utp_socket, kVelkUtpSockets> slots_{};
  // The agent whose first datagram is being fed right now (accept_over_ice).
  velk_ice_agent* pending_accept_agent_ = nullptr;
  accept_fn accept_cb_ = nullptr;
  std::function<void(velk_utp_socket*)> forget_hook_;
};

// Stand-in peer addresses of the two kinds of socket.
sockaddr_in velk_utp_outgoing_address(int slot);
sockaddr_in velk_utp_incoming_address(int agent_slot);

// The core's uTP pool, or null while the core runs without it.
velk_utp_pool* velk_utp_pool_of(velk_core* core);
