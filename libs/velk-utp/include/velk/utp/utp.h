// uTP: reliable, ordered byte streams over datagrams (BEP 29), with delay-based
// (LEDBAT) congestion control. The library owns no socket and no thread: the
// caller hands it every datagram that arrives (`process_udp`) and sends every
// datagram it asks for (the send-to callback); time, randomness and the path
// MTU come from callbacks too, so tests can drive the clock.
//
// Contract:
// - Everything runs on the caller's thread; a context and its sockets are not
//   thread-safe.
// - Callbacks may call `write`, `close` and `connect` on sockets; they must not
//   destroy the context.
// - A socket stays valid until its `SocketEvent::destroying` event. That event
//   comes after `close` once the stream has wound down (our end acknowledged
//   and the peer's end acknowledged in turn; a peer that does not finish
//   within 10 s is let go of), or on its own after an error (the library
//   reports the error, then destroys the socket).
// - No allocation per datagram: a socket's send and reorder rings start at a
//   few packets and double as its stream needs room (up to 1,024 packets,
//   about 1.5 MB each), so a socket that moves little costs kilobytes; rings
//   that held nothing for 10 s are given back.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace velk::utp {

struct Context;
struct Socket;

enum class SocketEvent {
  connected,      // an outgoing connection was answered
  writable,       // a write that was cut short may go on
  end_of_stream,  // the peer finished its stream (all data before it was read)
  destroying,     // last call for this socket; the pointer dies after it
};

// Values are fixed: the core reports them by number.
enum class SocketError {
  connection_refused = 0,
  connection_reset = 1,
  timed_out = 2,
};

struct Callbacks {
  // Required.
  void (*send_to)(Context& ctx, const uint8_t* data, size_t length, const sockaddr* to,
                  socklen_t to_length) = nullptr;
  void (*on_read)(Socket& socket, const uint8_t* data, size_t length) = nullptr;
  void (*on_state)(Socket& socket, SocketEvent event) = nullptr;
  void (*on_error)(Socket& socket, SocketError error) = nullptr;
  uint64_t (*now_microseconds)(Context& ctx) = nullptr;  // monotonic
  uint32_t (*random)(Context& ctx) = nullptr;
  // Optional. Without an accept callback incoming connections are refused.
  // The callback may refuse one by closing the socket it is given.
  void (*on_accept)(Socket& socket) = nullptr;
  // Optional: largest datagram towards an address; without it 1200 bytes.
  size_t (*udp_mtu)(Context& ctx, const sockaddr* to, socklen_t to_length) = nullptr;
};

inline constexpr size_t kDefaultMtu = 1200;

struct Settings {
  // Sockets taken from incoming connection requests that may live at once;
  // a request beyond it is refused with a reset before any socket exists
  // (each may grow to about 3 MB of buffers). A caller with a pool of its
  // own passes the pool's size.
  size_t max_accepted = 64;
  // Test switch: our selective acks carry only their first 4 bytes (the 32
  // packets after the one missing), all zero when what we hold lies beyond
  // them, as some receivers send them. Lets tests play such a receiver.
  bool short_selective_ack = false;
};

struct ContextDeleter {
  void operator()(Context* ctx) const;
};
using ContextPtr = std::unique_ptr<Context, ContextDeleter>;

// Null when a required callback is missing. Destroying the context frees
// every socket without further callbacks.
ContextPtr context_create(const Callbacks& callbacks, void* user_data, const Settings& settings = {});
void* context_user_data(const Context& ctx);

// Feeds one received datagram. Returns false when it is not a well-formed uTP
// datagram (it is then ignored). A connection request may call `on_accept`
// before this returns. Acks are deferred: call `issue_deferred_acks` after a
// batch of datagrams.
bool process_udp(Context& ctx, const uint8_t* data, size_t length, const sockaddr* from,
                 socklen_t from_length);
void issue_deferred_acks(Context& ctx);
// Retransmissions, probes of a stuck flight, connect timeouts, the end of a
// closed socket's wait for its peer, and packets the pace held back; call
// often (every loop turn: a stream is paced in bursts of up to 64 packets
// per call).
void check_timeouts(Context& ctx);

// A new socket, not yet connected; give it a peer with `connect` or close it.
Socket* create_socket(Context& ctx);
// 0 when the connection request went out, -1 for an unusable address or a
// socket that is not new.
int connect(Socket& socket, const sockaddr* to, socklen_t to_length);
// Queues bytes; returns how many were taken (possibly fewer than offered: a
// `writable` event follows when there is room again), or -1 when the socket
// is not connected or already closing.
long write(Socket& socket, const uint8_t* data, size_t length);
// Ends the stream after the queued bytes; idempotent. The owner hears no
// more data or end of stream after it, only the `destroying` event. An owner
// that got `end_of_stream` closes too, so that the peer can finish.
void close(Socket& socket);
// Lets go of the connection at once, sending nothing more: for a path that is
// going away, where a FIN or data still in flight could never be answered and
// would only wait out its retransmissions. The socket is destroyed before the
// outermost library call returns (its `destroying` event), with no error
// event. Idempotent; a `close` before it has already sent what it could.
void abandon(Socket& socket);

Context& socket_context(Socket& socket);
void* socket_user_data(const Socket& socket);
void socket_set_user_data(Socket& socket, void* user_data);
// The peer's address, or null before `connect`.
const sockaddr* socket_peer(const Socket& socket, socklen_t* length);

}  // namespace velk::utp
