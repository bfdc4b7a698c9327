// An ICE agent (RFC 8445) for one UDP component, in user-polled mode: the
// caller owns the loop. Each turn it waits on `descriptor()` for reading, at
// most `next_timeout_ms()`, then calls `poll()`, which reads what arrived,
// runs due timers and makes every callback.
//
// Contract:
// - Callbacks run only inside `poll()`, on the caller's thread; they may call
//   the agent's methods but must not destroy it.
// - The only other thread is a short resolver thread per gathering agent that
//   looks up a STUN server given by name; it never calls back.
// - Gathering always ends (the gathering-done callback) within
//   `gathering_timeout_ms`, whether or not the STUN server answers.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velk/base/result.h"
#include "velk/ice/description.h"

namespace velk::ice {

// Numbers fixed: the core reports them.
enum class AgentState {
  none = 0,
  gathering = 1,
  connecting = 2,
  connected = 3,  // a pair works; data may flow
  completed = 4,  // a pair is nominated
  failed = 5,
  disconnected = 6,
};

enum class AgentError {
  socket,           // the UDP socket could not be made or bound
  bad_state,        // the call does not fit the agent's state
  bad_description,  // the peer's description does not parse
  not_connected,    // no working pair to send on
  send_failed,      // the socket refused the datagram
};
const char* agent_error_text(AgentError e);

class Agent;

struct AgentCallbacks {
  void (*on_state)(Agent& agent, AgentState state, void* user) = nullptr;
  void (*on_candidate)(Agent& agent, std::string_view sdp_line, void* user) = nullptr;
  void (*on_gathering_done)(Agent& agent, void* user) = nullptr;
  void (*on_recv)(Agent& agent, const uint8_t* data, size_t length, void* user) = nullptr;
};

struct AgentConfig {
  bool controlling = false;
  std::string stun_host;  // empty: no server-reflexive candidate
  uint16_t stun_port = 3478;
  // "0.0.0.0" offers every non-loopback IPv4 interface; a specific address
  // offers only itself.
  std::string bind_address = "0.0.0.0";
  uint16_t local_port = 0;
  uint64_t gathering_timeout_ms = 5'000;
  uint64_t connect_timeout_ms = 30'000;  // from the peer's description to a working pair
  std::function<uint64_t()> clock_ms;    // monotonic; the steady clock when empty
};

struct SelectedPair {
  Candidate local;
  Candidate remote;
};

class Agent {
 public:
  static Result<std::unique_ptr<Agent>, AgentError> create(AgentConfig config, AgentCallbacks callbacks,
                                                           void* user);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Starts gathering host and server-reflexive candidates (once).
  Result<void, AgentError> gather();
  // Our credentials and the candidates gathered so far, at most 2,047 characters.
  std::string local_description() const;
  // The peer's credentials and candidates; checks start at once.
  Result<void, AgentError> set_remote_description(std::string_view text);
  // One datagram to the peer over the selected pair.
  Result<void, AgentError> send(const uint8_t* data, size_t length);
  // Like `send`, but the datagram may wait in the agent until
  // `flush_sends()` (or until a batch is full), so that a burst costs one
  // system call. A datagram the socket then refuses is lost, as on the
  // network. Flush before waiting for input again; destroying the agent
  // flushes too.
  Result<void, AgentError> send_later(const uint8_t* data, size_t length);
  void flush_sends();

  AgentState state() const;
  bool controlling() const;
  std::optional<SelectedPair> selected() const;

  int descriptor() const;
  // The socket was closed by someone else: the agent lets go of the number
  // without closing it or sending on it again (it may name another
  // descriptor by now); descriptor() is -1 from here on.
  void forget_descriptor();
  // Milliseconds until `poll()` has timed work to do (0: now).
  uint64_t next_timeout_ms() const;
  void poll();

  struct Impl;

 private:
  explicit Agent(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::ice
