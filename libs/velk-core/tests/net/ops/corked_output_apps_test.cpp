// What apps hear from a running link whose frames are corked until the end
// of the loop turn: peer.send answers before any write, so a write that then
// fails must end the link as any lost link ends, and "writable" may only
// come once the socket has taken the blocked tail.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/inprocess_core.h"
#include "velk/core/app/app_server.h"
#include "velk/core/core.h"
#include "velk/core/events.h"
#include "velk/core/net/connection.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/timers.h"

namespace velk_test {
namespace {

const bytes kLuid(32, 0x11), kRuid(32, 0x22), kRhid(32, 0x33), kRsid(32, 0x44);

// Both ends of a TCP connection over loopback: {ours, the peer's}.
std::pair<int, int> loopback_tcp_pair() {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof local;
  if (bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    ::close(listener);
    return {-1, -1};
  }
  int ours = socket(AF_INET, SOCK_STREAM, 0);
  int peer = -1;
  if (::connect(ours, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) peer = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  return {ours, peer};
}

std::pair<int, int> unix_pair() {
  int pair[2] = {-1, -1};
  socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
  return {pair[0], pair[1]};
}

class corked_link_apps : public inprocess_core {
 protected:
  void SetUp() override {
    inprocess_core::SetUp();
    velk_event_queue_reset();
    core->approve_all = 1;
    core->services.apps = velk_make_app_server(core.get());
    velk_core_connection_pool_init(core.get());
    pool = static_cast<velk_tcp_pool*>(core->services.pool.get());
  }
  void TearDown() override {
    if (link != nullptr && link->context_state != VELK_CTX_FREE) pool->close(link);
    if (peer >= 0) ::close(peer);
    inprocess_core::TearDown();
  }

  // A running link to (kLuid, kRuid, kRhid) on `ends.first` whose peer
  // offers a "chat" service of an admin app; the peer's end is kept in `peer`.
  void run_link(std::pair<int, int> ends, const bytes& ruid = kRuid) {
    ASSERT_GE(ends.first, 0);
    ASSERT_GE(ends.second, 0);
    fcntl(ends.first, F_SETFL, fcntl(ends.first, F_GETFL) | O_NONBLOCK);
    peer = ends.second;
    link = pool->init_connection(kLuid.data(), ruid.data());
    ASSERT_NE(link, nullptr);
    std::memcpy(link->rhid.data(), kRhid.data(), 32);
    link->context_state = VELK_CTX_CONNECTED;
    link->protocol_state = VELK_PS_VELK_RUNNING;
    link->fd = ends.first;
    link->send = velk_tcp_write;
    velk_remote_service chat;
    std::memcpy(chat.rsid, kRsid.data(), 32);
    std::strcpy(chat.protocol, "chat");
    chat.admin = true;  // the peer's admin app, as the local one is
    link->remote_services.push_back(chat);
  }

  // An admin app offering "chat" that listens to the signals.
  std::unique_ptr<app_client> chat_app(int32_t* signals) {
    auto client = app("chat", true, "approved", {"chat"});
    *signals = client->send_request("signals");
    EXPECT_TRUE(client->await("sig", *signals, 1000));
    return client;
  }

  static bytes peer_send(app_client& client, const bytes& ruid = kRuid) {
    bytes to = cb::map({{"luid", cb::blob(kLuid)},
                        {"ruid", cb::blob(ruid)},
                        {"rhid", cb::blob(kRhid)},
                        {"rsid", cb::blob(kRsid)},
                        {"protocol", cb::text("chat")}});
    return client.call("peer.send", cb::array({to, cb::blob(bytes(100, 0x42))}));
  }

  // Pushes of one type and signals, as they reach the app within a short wait.
  static void collect(app_client& client, int32_t signals, const char* type, std::vector<bytes>* pushed,
                      std::vector<std::string>* signalled) {
    while (auto frame = client.next_push(100)) {
      if (int_at(*frame, "sig") == signals) {
        signalled->push_back(text_at(*frame, "data.0"));
      } else if (text_at(*frame, "type") == type) {
        pushed->push_back(*frame);
      }
    }
  }

  // Reads whatever waits at the peer's end; the byte count.
  size_t drain_peer(size_t at_most = SIZE_MAX) {
    size_t total = 0;
    uint8_t buffer[65536];
    while (total < at_most) {
      ssize_t n = recv(peer, buffer, std::min(sizeof buffer, at_most - total), MSG_DONTWAIT);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    return total;
  }

  // The registry entry of the app of that name; -1 when none.
  int index_of(const char* name) {
    velk_app_entry* entries = velk_app_registry(core.get());
    for (int i = 0; i < kVelkAppRegistrySize; ++i) {
      if (velk_app_entry_in_use(&entries[i]) && std::strcmp(entries[i].name, name) == 0) return i;
    }
    return -1;
  }

  // Fills the link until its output blocks.
  void block_link() {
    const bytes message(60000, 0x42);
    for (size_t sealed = 0; sealed < 2u << 20; sealed += message.size()) {
      ASSERT_EQ(velk_core_send(link, message.data(), message.size()), 0);
    }
    pool->flush_output();
    ASSERT_TRUE(link->output_blocked);
  }

  void unblock_link() {
    for (int i = 0; i < 1000 && (link->output_blocked || !link->pending.empty()); ++i) {
      drain_peer();
      ASSERT_GE(pool->flush_pending(link), 0);
      pool->flush_output();
    }
    ASSERT_FALSE(link->output_blocked);
  }

  velk_tcp_pool* pool = nullptr;
  velk_connection* link = nullptr;
  int peer = -1;
};

// The peer went away while the turn's frames sat in the cork: the write at
// the turn's end fails, the link closes with that error at once, and the app
// hears what it hears of any lost link: the peer's service went offline and
// the "connection" signal.
TEST_F(corked_link_apps, AFailedWriteAtTheTurnsEndClosesTheLinkAndTellsTheApps) {
  struct departure {
    const char* name;
    std::pair<int, int> (*make)();
    bool reset;  // the peer resets the connection instead of closing it
    const char* error;
  };
  const departure cases[] = {
      {"peer closed", unix_pair, false, "Broken pipe"},
      {"peer reset", loopback_tcp_pair, true, "Connection reset by peer"},
  };
  for (const departure& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    run_link(c.make());
    int32_t signals = 0;
    auto client = chat_app(&signals);
    if (c.reset) {
      linger abort{1, 0};
      setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(peer);
    peer = -1;
    if (c.reset) {
      pollfd p{link->fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 2000), 1) << "the reset arrives";
    }

    bytes reply = peer_send(*client);
    EXPECT_NE(diag(reply).find("\"ack\""), std::string::npos) << "corked: answered before any write " << diag(reply);
    ASSERT_EQ(link->context_state, VELK_CTX_CONNECTED);

    pool->flush_output();
    EXPECT_EQ(link->context_state, VELK_CTX_FREE);
    EXPECT_EQ(link->fd, -1);
    EXPECT_TRUE(log.contains(std::string("Connection lost: write failed: ") + c.error + ", closing connection 0"))
        << log.str();

    std::vector<bytes> peers;
    std::vector<std::string> names;
    collect(*client, signals, "peer", &peers, &names);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(bytes_at(peers[0], "peer.rsid"), kRsid);
    EXPECT_EQ(bytes_at(peers[0], "peer.rhid"), kRhid);
    EXPECT_NE(diag(peers[0]).find("\"online\": false"), std::string::npos) << diag(peers[0]);
    EXPECT_EQ(names, std::vector<std::string>{"connection"});
    velk_app_slot_drop(core.get(), 0);
  }
}

// A full socket: the blocked tail moving into the cork is not yet written,
// so the app that was refused hears "writable" only once the socket has
// taken the tail, exactly once.
TEST_F(corked_link_apps, WritableOnlyOnceTheSocketTookTheBlockedTail) {
  run_link(unix_pair());
  int32_t signals = 0;
  auto client = chat_app(&signals);
  const bytes message(60000, 0x42);
  for (size_t sealed = 0; sealed < 2u << 20; sealed += message.size()) {
    ASSERT_EQ(velk_core_send(link, message.data(), message.size()), 0);
  }
  pool->flush_output();
  ASSERT_TRUE(link->output_blocked);
  bytes refused = peer_send(*client);
  ASSERT_EQ(int_at(refused, "data.code"), 507) << diag(refused);

  std::vector<bytes> writable;
  std::vector<std::string> names;
  // The peer reads a little: the socket takes part of the tail, not all.
  ASSERT_GT(drain_peer(64 << 10), 0u);
  ASSERT_EQ(pool->flush_pending(link), 0);
  pool->check(velk_core_time(core.get()));  // a second's sweep in between
  pool->flush_output();
  EXPECT_TRUE(link->output_blocked);
  collect(*client, signals, "writable", &writable, &names);
  EXPECT_TRUE(writable.empty()) << "the tail is still unwritten";

  for (int i = 0; i < 1000 && (link->output_blocked || !link->pending.empty()); ++i) {
    drain_peer();
    ASSERT_GE(pool->flush_pending(link), 0);
    pool->flush_output();
  }
  ASSERT_FALSE(link->output_blocked);
  collect(*client, signals, "writable", &writable, &names);
  ASSERT_EQ(writable.size(), 1u);
  EXPECT_EQ(bytes_at(writable[0], "peer.rhid"), kRhid);
  EXPECT_NE(diag(peer_send(*client)).find("\"ack\""), std::string::npos);
}

// "writable" goes to the apps that were refused, by app id: an app that left
// is not told, nor the app that took its registry entry, nor an app that
// no longer holds the link's identity.
TEST_F(corked_link_apps, WritableReachesOnlyTheAppsThatWaitedAndStillHoldTheIdentity) {
  // A link between two devices of one identity: an app granted it may send.
  run_link(unix_pair(), kLuid);
  int32_t s_gone = 0;
  auto gone = chat_app(&s_gone);
  const int gone_index = index_of("chat");
  auto stays = app("stays", true, "approved", {"chat"});
  auto revoked = app("revoked", false, "approved", {"chat"});
  velk_app_entry* entry = &velk_app_registry(core.get())[index_of("revoked")];
  ASSERT_EQ(velk_app_grant_identity(core.get(), entry->wsid, kLuid.data()), 0);
  block_link();
  for (app_client* c : {gone.get(), stays.get(), revoked.get()}) {
    bytes refused = peer_send(*c, kLuid);
    ASSERT_EQ(int_at(refused, "data.code"), 507) << diag(refused);
  }
  ASSERT_EQ(velk_app_revoke_identity(core.get(), entry->wsid, kLuid.data()), 0);
  // The first app leaves; a new one takes its registry entry.
  gone.reset();
  pump();
  ASSERT_EQ(index_of("chat"), -1);
  auto newcomer = app("newcomer", true, "approved", {"chat"});
  ASSERT_EQ(index_of("newcomer"), gone_index);

  unblock_link();
  std::vector<bytes> told_stays, told_newcomer, told_revoked;
  std::vector<std::string> names;
  collect(*stays, -1, "writable", &told_stays, &names);
  collect(*newcomer, -1, "writable", &told_newcomer, &names);
  collect(*revoked, -1, "writable", &told_revoked, &names);
  EXPECT_EQ(told_stays.size(), 1u);
  EXPECT_TRUE(told_newcomer.empty());
  EXPECT_TRUE(told_revoked.empty());
}

}  // namespace
}  // namespace velk_test
