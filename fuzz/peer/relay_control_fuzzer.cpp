// The relay client of a real core context: its control stream from a relay
// server (the session id, keep-alives, peer-waiting calls) and the session
// connections those calls open, which start with the session hello and then
// serve the dialler's link. The control socket is one end of a socket pair;
// sessions run over a pool slot whose transport is this target.
//
// The input is a sequence of steps: a control byte, a two-byte length and
// the bytes. Control bit 0 sends the bytes on the control stream (one at a
// time, as the client reads them), otherwise to the newest session; bits 1-7
// are seconds that pass first (the client's one-second step then runs).
//
// Besides not crashing: the client writes exactly one control hello naming
// its identity and host; its session id is the first ten bytes after it,
// unless the relay is silent too long before them (the client then leaves);
// sessions open only once connected, each carrying that id in its session
// hello; once connected the identity's
// host entry lists the relay once; every session write passes
// check_link_write (link_writes.h); the client's state stays a known one.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core_peer_target.h"
#include "fuzz_check.h"
#include "link_writes.h"
#include "velk/core/identity/identity_db.h"
#include "velk/core/net/c2c.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/relay/relay_client.h"

using velk_fuzz::check;
using velk_fuzz::core_peer;
using velk_fuzz::kLocalUid;

namespace {

constexpr const char* kRelay = "127.0.0.9:40000";
constexpr const char* kRelayUrl = "relay://127.0.0.9:40000";
constexpr int kMaxSessions = 4;

// ---- sessions ----

struct session {
  velk_connection* conn;
  uint32_t cid;
  bool hello_seen = false;
};

struct run_state {
  std::array<uint8_t, velk_relay::kSessionIdSize> session_id{};
  std::vector<session> sessions;
  int calls = 0;
};
run_state* g_run = nullptr;

session* session_of(const velk_connection* conn) {
  for (session& s : g_run->sessions) {
    if (s.conn == conn && s.cid == conn->cid) return &s;
  }
  return nullptr;
}

int capture(velk_connection* conn, const uint8_t* data, size_t length) {
  session* s = session_of(conn);
  check(s != nullptr, "only sessions write");
  if (!s->hello_seen) {
    check(length == velk_relay::kSessionHelloSize && data[0] == velk_relay::kMagic0 &&
              data[1] == velk_relay::kMagic1 && data[2] == velk_relay::kTypeSession &&
              std::memcmp(data + velk_relay::kSessionHelloId, g_run->session_id.data(),
                          velk_relay::kSessionIdSize) == 0,
          "a session starts with its hello carrying the session id");
    s->hello_seen = true;
    return static_cast<int>(length);
  }
  velk_fuzz::check_link_write(conn, data, length);
  return static_cast<int>(length);
}

class opener final : public velk_relay_session_opener {
 public:
  explicit opener(velk_tcp_pool* pool) : pool_(pool) {}
  bool open_relay_session(const uint8_t id[velk_relay::kSessionIdSize], const uint8_t address[4],
                          uint16_t port) override {
    ++g_run->calls;
    check(std::memcmp(id, g_run->session_id.data(), velk_relay::kSessionIdSize) == 0,
          "a session asks for the id the relay gave");
    const uint8_t expected[4] = {127, 0, 0, 9};
    check(std::memcmp(address, expected, 4) == 0 && port == 40000, "a session goes to the relay it was called by");
    if (g_run->sessions.size() >= kMaxSessions) return false;
    // What the pool does, over this target instead of a socket.
    static const uint8_t unknown[32] = {};
    velk_connection* conn = pool_->init_connection(unknown, unknown);
    if (conn == nullptr) return false;
    conn->via_relay = true;
    conn->relay_session = true;
    std::memcpy(conn->relay_session_id.data(), id, velk_relay::kSessionIdSize);
    conn->send = capture;
    g_run->sessions.push_back({conn, conn->cid});
    pool_->transport_event(conn, 4);
    return true;
  }

 private:
  velk_tcp_pool* pool_;
};

int relay_listings(velk_core* core) {
  const velk_host* own = velk_identity_find_host(velk_core_identities(core), kLocalUid.data(), core->host_id);
  if (own == nullptr) return 0;
  int n = 0;
  for (int i = 0; i < own->transport_count; ++i) n += std::strcmp(own->transports[i], kRelayUrl) == 0;
  return n;
}

// The control hello the client wrote, all of it.
void check_control_hello(int fd, velk_core* core) {
  uint8_t got[2 * velk_relay::kControlHelloSize];
  ssize_t n = recv(fd, got, sizeof got, MSG_DONTWAIT);
  check(n == static_cast<ssize_t>(velk_relay::kControlHelloSize), "one control hello of its size");
  check(got[0] == velk_relay::kMagic0 && got[1] == velk_relay::kMagic1 && got[2] == velk_relay::kTypeControl &&
            std::memcmp(got + velk_relay::kControlHelloUid, kLocalUid.data(), 32) == 0 &&
            std::memcmp(got + velk_relay::kControlHelloHost, core->host_id, 32) == 0,
        "the control hello names the identity and the host");
}

}  // namespace

void play_peer_input(velk_core* core, velk_tcp_pool* pool, const uint8_t* data, size_t size) {
  run_state run;
  g_run = &run;
  opener sessions(pool);
  velk_relay_client_list list(core, &sessions, true);
  list.add_one(kRelay, kLocalUid.data());
  check(list.clients().size() == 1, "one client");
  auto* client = const_cast<velk_relay_client*>(&list.clients().front());

  int pair[2];
  check(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0, "a socket pair");
  // The connect has completed: the client says hello.
  client->fd = pair[0];
  list.on_connect(client);
  list.process(client);
  check(client->state == VELK_RELAY_READ_SESSION_ID, "after the hello the client reads its session id");
  check_control_hello(pair[1], core);

  size_t control_bytes = 0;  // bytes on the control stream so far
  velk_fuzz::input_reader in(data, size);
  while (!in.empty()) {
    const uint8_t c = in.byte();
    const size_t length = size_t{in.byte()} << 8 | in.byte();
    auto piece = in.take(length);
    if (c >> 1) {
      core->seconds += c >> 1;
      // Never in "initial" or "wait_reconnect": the step would (later) dial
      // the relay for real.
      if (client->state == VELK_RELAY_CONNECTED || client->state == VELK_RELAY_READ_SESSION_ID) {
        const bool silent_too_long = client->state == VELK_RELAY_READ_SESSION_ID &&
                                     core->seconds - client->last_activity > kVelkRelayAnswerTimeout;
        list.tick();
        check(!silent_too_long || client->state == VELK_RELAY_WAIT_RECONNECT,
              "a relay silent before the whole session id is left");
      }
    }
    if (c & 1) {
      for (uint8_t b : piece) {
        if (client->fd < 0) break;  // closed by the silence limit
        const int32_t before = client->state;
        if (before == VELK_RELAY_READ_SESSION_ID && control_bytes < velk_relay::kSessionIdSize) {
          run.session_id[control_bytes] = b;
        }
        ++control_bytes;
        const int calls = run.calls;
        list.on_data(client, &b, 1);
        list.process(client);
        check(client->state >= VELK_RELAY_INITIAL && client->state <= VELK_RELAY_WAIT_RECONNECT,
              "a known client state");
        check(run.calls == calls || before == VELK_RELAY_CONNECTED, "a session opens only while connected");
        if (client->state == VELK_RELAY_CONNECTED) {
          check(std::memcmp(client->session_id.data(), run.session_id.data(), run.session_id.size()) == 0,
                "the session id is the first ten bytes after the hello");
          check(relay_listings(core) == 1, "the relay is listed once in the own host entry");
        }
      }
    } else if (!run.sessions.empty()) {
      const session& s = run.sessions.back();
      core_peer::deliver(core, pool, s.conn, s.cid, piece.data(), piece.size());
    }
  }

  for (const session& s : run.sessions) {
    if (velk_core_connection_live(core, s.conn, s.cid)) pool->close(s.conn);
    check(!velk_core_connection_live(core, s.conn, s.cid), "a closed session is gone");
  }
  core_peer::handle_events(core);
  if (client->fd >= 0) list.close(client);  // closes pair[0]
  close(pair[1]);
  g_run = nullptr;
}
