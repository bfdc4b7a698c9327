// One relay client: its control connection, the protocol step and the
// one-second step, in the order a client lives through them.
#include "velk/core/relay/relay_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "velk/core/clock.h"
#include "velk/core/config.h"
#include "velk/core/core.h"
#include "velk/core/identity/identity_db.h"
#include "velk/core/identity_service.h"
#include "velk/core/net/own_address.h"
#include "velk/core/platform.h"

using namespace velk_relay;

namespace {

// The existing flags are read first and kept. A blocking socket would stall the caller in
// connect() or recv(), so a failure here ends the process.
void set_relay_socket_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    perror("When setting socket to non-blocking mode");
    exit(1);
  }
}

// An identity known without its private key does not count as local.
bool is_local(velk_core* core, const uint8_t* uid) {
  const velk_identity* id = velk_identity_find(velk_core_identities(core), uid);
  return id != nullptr && id->has_private_key;
}

bool is_zero(const std::array<uint8_t, 32>& id) {
  for (uint8_t b : id) {
    if (b != 0) return false;
  }
  return true;
}

// velk_relay_write_cb: the control connection carries only the hello.
void write_control(int fd, const uint8_t* bytes, size_t length) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE. A
  // failure is only reported: process() still moves on to wait for the session id, and the
  // deadline in tick() ends the attempt.
  if (::send(fd, bytes, length, MSG_NOSIGNAL) < 0) perror("ERROR writing to relay");
}

}  // namespace

const char* velk_relay_state_name(int32_t state) {
  static const char* const kNames[] = {"initial", "connecting", "open",          "read_session_id",
                                       "connected", "closing",   "wait_reconnect"};
  // The table is indexed by state number, so its order must follow the state constants; -1 or a
  // number past the last state gives "unknown".
  return state >= 0 && state <= VELK_RELAY_WAIT_RECONNECT ? kNames[state] : "unknown";
}

// Doubles the base delay for each failure after the first, up to the maximum. With a base of d, 0
// or 1 failures give d, 2 give 2d and 3 give 4d. The loop stops once the maximum is reached, so a
// large failure count neither runs long nor overflows the product.
uint32_t velk_relay_reconnect_delay(uint32_t failures) {
  uint32_t delay = kVelkRelayReconnectDelay;
  for (uint32_t i = 1; i < failures && delay < kVelkRelayMaxReconnectDelay; ++i) delay *= 2;
  return std::min(delay, kVelkRelayMaxReconnectDelay);
}

std::string velk_relay_client::endpoint() const {
  // The longest text, four three-digit numbers and a five-digit port, takes 21 characters and the
  // terminator.
  char text[32];
  snprintf(text, sizeof text, "%d.%d.%d.%d:%d", address[0], address[1], address[2], address[3], port);
  return text;
}

uint32_t velk_relay_client_list::now() const { return velk_core_time(core_); }

// Starts one attempt and returns without waiting for it. The outcome arrives later through
// connect_finished(), or through the time-out in tick(); only a failure known at once goes to
// on_connect_fail() from here.
void velk_relay_client_list::connect(velk_relay_client* client, const uint8_t* uid) {
  enter(client, VELK_RELAY_CONNECTING);
  client->sessions_owed = 0;  // a new control link, a new session id and queue
  // Bytes left over from the previous connection would otherwise be read as the start of the new
  // session id.
  ring_buffer_init(&client->ring, client->ring_memory.data(), kVelkRelayRingSize);
  std::memcpy(client->uid.data(), uid, 32);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    on_connect_fail(client, strerror(errno));
    return;
  }
  set_relay_socket_nonblocking(fd);
  client->fd = fd;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  std::memcpy(&to.sin_addr.s_addr, client->address, 4);
  to.sin_port = htons(client->port);
  // Success and EINPROGRESS both leave the client connecting: collect() then asks for writability,
  // and connect_finished() takes the next step in either case.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    velk_log("Relay client connection succeeded but we expected error.");
  } else if (errno != EINPROGRESS) {
    // Refused at once (no route, say): a failed attempt like any other, so
    // the wait before the next one counts from now.
    int error = errno;
    ::close(fd);
    // With -1 here, collect(), serve() and the destructor pass over a descriptor number that may
    // soon belong to something else.
    client->fd = -1;
    // Uses the copy of errno, since ::close() may have changed it.
    on_connect_fail(client, strerror(error));
  }
}

// State changes go through here because tick() measures its deadlines from state_since; setting
// the state alone would leave the old start time in force.
void velk_relay_client_list::enter(velk_relay_client* client, int32_t state) {
  client->state = state;
  client->state_since = now();
}

// Also used for an attempt still connecting and for a client without a descriptor; on_disconnect()
// tells from the state what was lost.
void velk_relay_client_list::close(velk_relay_client* client) {
  if (client->fd >= 0) ::close(client->fd);
  client->fd = -1;
  on_disconnect(client);
}

void velk_relay_client_list::on_connect(velk_relay_client* client) {
  enter(client, VELK_RELAY_OPEN);
  client->last_activity = now();
}

// The state is entered before the log line, and the failure is counted before it too, so the wait
// that log_failure() prints is the one that tick() will apply.
void velk_relay_client_list::on_connect_fail(velk_relay_client* client, const char* reason) {
  enter(client, VELK_RELAY_WAIT_RECONNECT);
  client->last_activity = now();
  client->failures++;
  log_failure(*client, reason);
}

// A relay that is down, or a default relay nobody set up, fails every try:
// its failures are logged once per reason, then counted.
void velk_relay_client_list::log_failure(const velk_relay_client& client, const char* reason) {
  const std::string endpoint = client.endpoint();
  if (failures_log_.note(endpoint, velk_format("relay control connect() failed: %s (relay %s)", reason, endpoint.c_str()))) {
    velk_log("relay control connect() failed: %s (relay %s, next try in %u s)", reason, endpoint.c_str(),
             velk_relay_reconnect_delay(client.failures));
  }
}

void velk_relay_client_list::on_disconnect(velk_relay_client* client) {
  // Only a control connection that was made can end: an attempt that timed
  // out while connecting carried nothing.
  bool was_open = client->state == VELK_RELAY_OPEN || client->state == VELK_RELAY_READ_SESSION_ID ||
                  client->state == VELK_RELAY_CONNECTED;
  // Lost before the relay answered: a failed attempt, which lengthens the wait.
  if (client->state != VELK_RELAY_CONNECTED) client->failures++;
  // Must come after the two tests above, which need the state the connection was lost in.
  enter(client, VELK_RELAY_WAIT_RECONNECT);
  client->last_activity = now();
  if (!was_open) return;
  uint32_t address = 0;
  std::memcpy(&address, client->address, 4);  // network byte order, as links store it
  // Runs once the client is already waiting, and only for a connection that had got past
  // connecting.
  core_->services.upgrade->abort_answers(client->uid, address, client->port);
}

void velk_relay_client_list::on_data(velk_relay_client* client, const uint8_t* bytes, size_t length) {
  ring_buffer_write(&client->ring, bytes, static_cast<uint32_t>(length));  // beyond its space: lost
  client->last_activity = now();
}

// Takes the step that the current state allows. It runs after a connect, after each received byte
// and, while connected, once per tick, so it must cope with having nothing new to read.
void velk_relay_client_list::process(velk_relay_client* client) {
  switch (client->state) {
    case VELK_RELAY_INITIAL:
      velk_log("Illegal velk relay state");
      return;
    case VELK_RELAY_CONNECTING:
      return;
    case VELK_RELAY_OPEN: {
      // Bytes not named here start as zero; the identity and the host id are then copied in at
      // their offsets.
      uint8_t hello[kControlHelloSize] = {velk_relay::kMagic0, velk_relay::kMagic1, kTypeControl};
      std::memcpy(hello + kControlHelloUid, client->uid.data(), velk_relay::kIdSize);
      velk_core_host_id(core_, hello + kControlHelloHost);
      write_control(client->fd, hello, sizeof hello);
      enter(client, VELK_RELAY_READ_SESSION_ID);
      return;
    }
    case VELK_RELAY_READ_SESSION_ID:
      // read_one() delivers single bytes, so this returns until the whole id is buffered. Reading
      // sooner would take a partial id out of the ring.
      if (ring_buffer_length(&client->ring) < kSessionIdSize) return;
      ring_buffer_read(&client->ring, client->session_id.data(), kSessionIdSize);
      enter(client, VELK_RELAY_CONNECTED);
      // Cleared only when the relay has answered, not when TCP connects. A relay that accepts and
      // then says nothing therefore still gets longer and longer waits.
      client->failures = 0;
      failures_log_.settle(client->endpoint());
      velk_log("relay control connected to %s", client->endpoint().c_str());
      publish_transport(client);
      velk_core_maintain_connections(core_);
      return;
    case VELK_RELAY_CONNECTED:
      // Drains the ring and counts what the relay asks for: a keep-alive followed by two
      // kPeerWaiting bytes adds 2 to sessions_owed. Keep-alives need no action, as on_data() has
      // already refreshed last_activity.
      while (ring_buffer_length(&client->ring) > 0) {
        uint8_t byte = 0;
        ring_buffer_read(&client->ring, &byte, 1);
        if (byte == kKeepAlive) continue;
        if (byte != kPeerWaiting) {
          velk_log("Relay error: Unexepected data");
          // Leaves only the loop: the odd byte is consumed, and the sessions counted before it are
          // still opened below.
          break;
        }
        ++client->sessions_owed;
      }
      // Reached with an empty ring as well, which lets the call from tick() retry sessions that
      // could not be opened earlier.
      open_owed_sessions(client);
      return;
    case VELK_RELAY_CLOSING:
      velk_log("Waiting for relay client control connection to close properly");
      return;
    default:
      return;
  }
}

void velk_relay_client_list::open_owed_sessions(velk_relay_client* client) {
  // Null when the pool given to velk_relay_init() cannot open relay sessions; the debt then just
  // stays counted.
  if (sessions_ == nullptr) return;
  // The debt shrinks only after a successful open. With 3 owed and a refusal on the second try, 2
  // stay owed for serve() or tick() to retry.
  while (client->sessions_owed > 0 &&
         sessions_->open_relay_session(client->session_id.data(), client->address, client->port)) {
    --client->sessions_owed;
  }
}

// The identity's own host entry gains "relay://" + this relay, once.
void velk_relay_client_list::publish_transport(velk_relay_client* client) {
  velk_identity_db* ids = velk_core_identities(core_);
  uint8_t host_id[32];
  velk_core_host_id(core_, host_id);
  // The transport is filed under this identity and host, so a missing host entry is created first.
  if (velk_identity_find_host(ids, client->uid.data(), host_id) == nullptr) {
    velk_host own;
    std::memcpy(own.host_id, host_id, 32);
    own.is_public = 1;
    // Wall-clock seconds, unlike the core time from now() that the time-outs use.
    own.last_seen = static_cast<uint32_t>(velk_clock_wall_seconds());
    velk_identity_update_host(ids, client->uid.data(), own);
  }
  std::string url = "relay://" + client->endpoint();
  velk_identity_add_host_transport(ids, client->uid.data(), host_id, url.c_str());
  // The relay takes the place of the LAN address, at once.
  velk_core_refresh_own_address(core_);
}

// Moves each client by at most one state step per call: starts attempts, enforces the deadlines
// and ends the waits. Received data is handled in serve() instead.
void velk_relay_client_list::tick() {
  if (core_->no_outside_services) return;
  uint32_t t = now();
  for (velk_relay_client& client : clients_) {
    switch (client.state) {
      case VELK_RELAY_INITIAL:
        // A client whose identity is not local stays initial and is looked at again on each tick.
        if (!is_zero(client.uid) && is_local(core_, client.uid.data())) connect(&client, client.uid.data());
        break;
      case VELK_RELAY_CONNECTING:
        if (t - client.state_since > kVelkRelayConnectTimeout) {
          close(&client);  // a failed attempt, as for a refusal
          // close() has already counted this failure, so the wait in the message is the coming
          // one.
          log_failure(client, "timed out");
        }
        break;
      case VELK_RELAY_OPEN:
      case VELK_RELAY_READ_SESSION_ID:
      case VELK_RELAY_CLOSING:
        // A deadline from the hello: bytes that trickle in do not extend it.
        if (t - client.state_since > kVelkRelayAnswerTimeout) {
          close(&client);
          log_failure(client, "no session id");
        }
        break;
      case VELK_RELAY_CONNECTED:
        // Any received byte, a keep-alive included, restarts this time; sending does not.
        if (t - client.last_activity > kVelkRelaySilenceTimeout) {
          velk_log("Relay control connection time-out");
          close(&client);
        } else {
          process(&client);
        }
        break;
      case VELK_RELAY_WAIT_RECONNECT:
        // The comparison is strict: with a delay of 10, a wait begun at 100 ends at the first tick
        // that reads 111 or more. That tick only returns the client to initial, and a later one
        // connects.
        if (t - client.state_since > velk_relay_reconnect_delay(client.failures)) enter(&client, VELK_RELAY_INITIAL);
        break;
      default:
        break;
    }
  }
}

// A socket becomes ready whether its connect succeeded or failed; SO_ERROR tells which.
void velk_relay_client_list::connect_finished(velk_relay_client* client) {
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(client->fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
    perror("Unexepected getsockopt error");
    exit(1);
  }
  if (error != 0) {
    ::close(client->fd);
    client->fd = -1;
    on_connect_fail(client, strerror(error));
    return;
  }
  on_connect(client);
  // Sends the hello at once. Nothing else would: an open client is polled for input only, and
  // tick() merely watches its deadline.
  process(client);
}

// One byte per readiness, as the ring is tiny and the protocol is too.
void velk_relay_client_list::read_one(velk_relay_client* client) {
  uint8_t byte = 0;
  ssize_t n = ::recv(client->fd, &byte, 1, 0);
  if (n == 1) {
    // Stored before process() runs, as that reads from the ring and not from the socket.
    on_data(client, &byte, 1);
    process(client);
    return;
  }
  // Nothing to read yet, or a signal came in between: the connection is kept, and a later poll
  // tries again.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n == 0) {
    printf("Relay control connection disconnected\n");
  } else {
    fprintf(stdout, "relay control read() error (closing connection): %s\n", strerror(errno));
  }
  // Both the orderly end (0) and a real error finish here, and the client goes into its wait.
  close(client);
}

// First half of a poll turn: puts the live descriptors into the set, which serve() examines after
// the poll. Both do nothing in a list built with serving false.
void velk_relay_client_list::collect(velk_poll_set& set) {
  if (!serving_) return;
  for (const velk_relay_client& client : clients_) {
    if (client.fd < 0 || client.state == VELK_RELAY_INITIAL || client.state == VELK_RELAY_WAIT_RECONNECT) continue;
    // The end of a non-blocking connect shows as writability; afterwards the client only waits for
    // bytes from the relay.
    set.add(client.fd, client.state == VELK_RELAY_CONNECTING ? POLLOUT : POLLIN);
  }
}

// Second half of the turn. Clients are matched by descriptor, so one that was not in the set reads
// as 0 and is passed over.
void velk_relay_client_list::serve(const velk_poll_set& set) {
  if (!serving_) return;
  for (velk_relay_client& client : clients_) {
    if (client.fd < 0 || client.state == VELK_RELAY_INITIAL || client.state == VELK_RELAY_WAIT_RECONNECT) continue;
    // A session owed is opened as soon as one of the relay's earlier ones
    // has joined its dialler, in whichever turn that happened.
    if (client.state == VELK_RELAY_CONNECTED && client.sessions_owed > 0) open_owed_sessions(&client);
    short ready = set.ready(client.fd);
    if (ready == 0) continue;
    if (client.state == VELK_RELAY_CONNECTING) {
      connect_finished(&client);
    } else if (ready & (POLLIN | POLLHUP | POLLERR)) {
      // Hang-ups and errors are read too: recv() then returns the end or the error, and read_one()
      // closes the client.
      read_one(&client);
    }
  }
}

// As a lost control connection: the client waits and connects again.
bool velk_relay_client_list::descriptor_closed(int fd) {
  for (velk_relay_client& client : clients_) {
    // Without the test on fd, a -1 would match the first client that has no connection.
    if (fd < 0 || client.fd != fd) continue;
    velk_log("relay control connection fd %d was closed behind its back (relay %s)", fd, client.endpoint().c_str());
    // Not passed to ::close(): the descriptor is already gone, and its number may have been given
    // out again.
    client.fd = -1;
    on_disconnect(&client);
    return true;
  }
  return false;
}

// Gives an empty string when no client owns the descriptor. A uid starting 0a 1f in state 1 reads
// "relay client (uid 0a1f.., state 1)".
std::string velk_relay_client_list::describe(int fd) const {
  for (const velk_relay_client& client : clients_) {
    if (client.fd >= 0 && client.fd == fd) {
      char text[64];
      snprintf(text, sizeof text, "relay client (uid %02x%02x.., state %d)", client.uid[0], client.uid[1],
               static_cast<int>(client.state));
      return text;
    }
  }
  return {};
}
