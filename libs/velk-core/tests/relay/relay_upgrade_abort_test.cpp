// An upgrade that still has to answer a peer's offer ends with the control
// connection of the relay the offer came through: losing it (the relayed link
// stays) fails the session at once, not after its timeout, and the one retry
// follows as after any failure. Other relays' control connections, and other
// identities' at the same relay, leave it alone: an unreachable relay, tried
// again and again, does not fail upgrades through a healthy one.
#include <cstring>
#include <iterator>

#include "relay_fixture.h"
#include "running_link.h"
#include "velk/core/cbor.h"
#include "velk/core/ice/ice_agents.h"
#include "velk/core/ice/ice_upgrade.h"
#include "velk/core/rpc_server.h"
#include "velk/core/utp/utp_pool.h"

namespace velk_test {
namespace {

std::vector<bytes> g_link_output;  // what the relayed link wrote

int link_sink(velk_connection*, const uint8_t* data, size_t length) {
  g_link_output.emplace_back(data, data + length);
  return static_cast<int>(length);
}

constexpr const char* kFakeOffer =
    "a=ice-ufrag:peer\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "a=candidate:1 1 UDP 2130706431 127.0.0.1 9 typ host\r\na=end-of-candidates\r\n";

// A relay endpoint on loopback that never answers: its listen queue is full,
// so a connect to it stays in progress until the client gives up.
class unreachable_relay {
 public:
  unreachable_relay() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    EXPECT_EQ(listen(listen_fd_, 0), 0);
    socklen_t size = sizeof local;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&local), &size);
    filler_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(filler_fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    endpoint = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  }
  ~unreachable_relay() {
    ::close(filler_fd_);
    ::close(listen_fd_);
  }
  std::string endpoint;

 private:
  int listen_fd_ = -1, filler_fd_ = -1;
};

// What becomes of the other relay in upgrade_outlives.
enum class other_relay { unreachable, established_then_ends };

class relay_upgrades : public relay_clients {
 protected:
  void SetUp() override {
    relay_clients::SetUp();
    g_link_output.clear();
    auto agents = velk_make_ice_agents(core.get());
    ice = agents.get();
    agents->set_bind_address("127.0.0.1");
    ASSERT_EQ(agents->init("", 0), 0);
    auto utp = std::make_unique<velk_utp_pool>(core.get(), ice);
    ASSERT_EQ(utp->init(), 0);
    core->services.utp = std::move(utp);
    core->services.ice = std::move(agents);
    auto sessions = velk_make_ice_upgrade(core.get());
    upgrade = sessions.get();
    ASSERT_EQ(upgrade->init(), 0);
    core->services.upgrade = std::move(sessions);
  }

  // A running link of `luid` through the fake relay to `ruid`.
  velk_connection* relayed_link(const uint8_t* ruid, const uint8_t* luid = nullptr) {
    velk_connection* c = running_link(pool, luid ? luid : uid_a, ruid, link_sink);
    c->via_relay = true;
    c->remote_address = htonl(INADDR_LOOPBACK);
    c->remote_port = relay_port;
    return c;
  }

  // The peer's "iceOffer" request arriving on the link.
  void offer_arrives(velk_connection* link, const char* sdp = kFakeOffer) {
    std::vector<uint8_t> frame(strlen(sdp) + 64);
    velk_cbor_writer w;
    velk_cbor_writer_init(&w, frame.data(), frame.size());
    velk_cbor_append_string(&w, "op", "iceOffer");
    velk_cbor_open_array(&w, "args");
    velk_cbor_append_text_item(&w, sdp);
    velk_cbor_close_array(&w);
    velk_cbor_append_int(&w, "id", 3);
    size_t n = velk_cbor_writer_finish(&w);
    ASSERT_GT(n, 0u);
    velk_rpc_server_receive(core->c2c_server, link, nullptr, frame.data(), n);
  }

  std::string state() const { return upgrade->sessions().empty() ? "none" : upgrade->sessions()[0].state; }

  // Loop turns over the relay clients, the pool and the ICE agents until
  // `done` holds (real time, a minute at most: a safety net).
  template <typename F>
  bool serve_until(F done) {
    for (int i = 0; i < 6000 && !done(); ++i) {
      velk_poll_set set;
      relays->collect(set);
      pool->collect(set);
      ice->collect(set);
      ::poll(set.entries().data(), set.entries().size(), 10);
      relays->serve(set);
      pool->serve(set);
      ice->poll();
    }
    return done();
  }

  velk_relay_client& client(size_t index) {
    auto it = relays->clients().begin();
    std::advance(it, index);
    return const_cast<velk_relay_client&>(*it);
  }

  // An offer through the first relay, answered and connected while another
  // relay's control connection is lost.
  void upgrade_outlives(other_relay kind);

  velk_ice_agents* ice = nullptr;
  velk_ice_upgrade_service* upgrade = nullptr;
  uint8_t peer[32] = {0x0B, 0x0B, 0x0B};
};

TEST_F(relay_upgrades, LosingTheControlConnectionFailsWaitingAnswersAtOnce) {
  relays->add(endpoint.c_str());
  int control = connect_first({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  velk_connection* link = relayed_link(peer);
  offer_arrives(link);
  ASSERT_EQ(upgrade->sessions().size(), 1u);
  EXPECT_STREQ(upgrade->sessions()[0].state, "GATHERING");  // the answer waits for gathering
  EXPECT_TRUE(g_link_output.empty());

  ::close(control);
  accepted.clear();
  ASSERT_TRUE(pump_until([&] { return first().state == VELK_RELAY_WAIT_RECONNECT; }));
  ASSERT_EQ(upgrade->sessions().size(), 1u);
  EXPECT_STREQ(upgrade->sessions()[0].state, "FAILED");
  EXPECT_FALSE(g_link_output.empty()) << "the peer is answered with the failure";
  EXPECT_EQ(link->context_state, VELK_CTX_CONNECTED);

  // Freed by the next sweep; this side retries once, 5 s later.
  upgrade->periodic();
  EXPECT_TRUE(upgrade->sessions().empty());
  tick(4);
  EXPECT_TRUE(upgrade->sessions().empty());
  tick();
  ASSERT_EQ(upgrade->sessions().size(), 1u);
  EXPECT_TRUE(upgrade->sessions()[0].initiator);
  EXPECT_EQ(upgrade->sessions()[0].retry_count, 1u);
}

// A second relay endpoint on loopback that answers: its control connection
// can be established and then ended by the test.
class answering_relay {
 public:
  answering_relay() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    EXPECT_EQ(listen(listen_fd_, 4), 0);
    socklen_t size = sizeof local;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&local), &size);
    endpoint = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  }
  ~answering_relay() {
    if (control >= 0) ::close(control);
    ::close(listen_fd_);
  }
  // Accepts the client's connection (the test turns the client's loop).
  template <typename Pump>
  bool accept(Pump pump) {
    pollfd p{listen_fd_, POLLIN, 0};
    for (int i = 0; i < 60 && control < 0; ++i) {
      pump();
      if (::poll(&p, 1, 40) > 0) control = ::accept(listen_fd_, nullptr, nullptr);
    }
    return control >= 0;
  }
  std::string endpoint;
  int control = -1;

 private:
  int listen_fd_ = -1;
};

// The issue this guards: losing another relay's control connection (a relay
// that cannot be reached timing out its connect, or an established one that
// ends) failed every upgrade waiting to answer, whichever relay carried it.
// Here it happens while the answer is gathered; the answer still goes out
// and the ICE path to the peer comes up.
void relay_upgrades::upgrade_outlives(other_relay kind) {
  using other = other_relay;
  {
    SCOPED_TRACE(kind == other::unreachable ? "unreachable relay" : "established control connection ends");
    unreachable_relay unreachable;
    answering_relay answering;
    relays->add(endpoint.c_str());
    relays->add((kind == other::unreachable ? unreachable.endpoint : answering.endpoint).c_str());
    ASSERT_EQ(relays->clients().size(), 2u);
    connect_first({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    if (kind == other::unreachable) {
      ASSERT_EQ(client(1).state, VELK_RELAY_CONNECTING);
    } else {
      ASSERT_TRUE(answering.accept([&] { pump(10); }));
      EXPECT_EQ(take(answering.control, 67).size(), 67u);
      put(answering.control, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
      ASSERT_TRUE(pump_until([&] { return client(1).state == VELK_RELAY_CONNECTED; }));
    }

    // The peer's side of the path: an agent of its own, whose description
    // is the offer.
    bool peer_gathered = false;
    velk_ice_agent* peer_agent = ice->create_agent(peer, uid_a, true);
    ASSERT_NE(peer_agent, nullptr);
    velk_ice_agent_callbacks callbacks;
    callbacks.on_gathering_done = [](velk_ice_agent*, void* done) { *static_cast<bool*>(done) = true; };
    ice->set_callbacks(peer_agent, callbacks, &peer_gathered);
    ASSERT_EQ(ice->gather(peer_agent), 0);
    ASSERT_TRUE(serve_until([&] { return peer_gathered; }));
    char sdp[kVelkIceDescriptionMax + 1];
    ASSERT_EQ(ice->get_local_sdp(peer_agent, sdp, sizeof sdp), 0);

    velk_connection* link = relayed_link(peer);
    offer_arrives(link, sdp);
    ASSERT_EQ(state(), "GATHERING");
    if (kind == other::unreachable) {
      tick(kVelkRelayConnectTimeout + 1);
      ASSERT_EQ(client(1).state, VELK_RELAY_WAIT_RECONNECT) << "the unreachable relay gave up its attempt";
      EXPECT_EQ(client(1).failures, 1u);
    } else {
      ::close(answering.control);
      answering.control = -1;
      ASSERT_TRUE(pump_until([&] { return client(1).state == VELK_RELAY_WAIT_RECONNECT; }))
          << "the other relay's control connection ended";
    }
    EXPECT_EQ(client(0).state, VELK_RELAY_CONNECTED);
    EXPECT_EQ(state(), "GATHERING");

    ASSERT_TRUE(serve_until([&] { return state() != "GATHERING"; }));
    ASSERT_EQ(state(), "CONNECTING") << "the offer is answered, not refused";
    ASSERT_EQ(ice->get_local_sdp(upgrade->slot(0)->agent, sdp, sizeof sdp), 0);
    ASSERT_EQ(ice->set_remote_sdp(peer_agent, sdp), 0);
    EXPECT_TRUE(serve_until([&] { return state() == "CONNECTED"; })) << state();
    EXPECT_EQ(link->context_state, VELK_CTX_CONNECTED);
  }
}

TEST_F(relay_upgrades, UpgradeThroughAHealthyRelayOutlivesAnUnreachableOne) {
  upgrade_outlives(other_relay::unreachable);
}

// A relay that is still connecting holds no session to lose; one whose
// control connection was established and then ends does.
TEST_F(relay_upgrades, UpgradeThroughAHealthyRelayOutlivesTheEndOfAnotherRelaysControlConnection) {
  upgrade_outlives(other_relay::established_then_ends);
}

// Two identities registered at one relay: the end of one's control
// connection fails only the offers that came for that identity. (The ICE
// agents are not served here: the answer stays due.)
TEST_F(relay_upgrades, ControlConnectionOfAnotherIdentityLeavesTheOfferAlone) {
  uint8_t uid_b[32] = {0xB2};
  add_local(uid_b);
  relays->add(endpoint.c_str());
  ASSERT_EQ(relays->clients().size(), 2u);
  tick();
  int controls[2] = {-1, -1};  // by identity: a, b
  for (int i = 0; i < 2; ++i) {
    int fd = accept_one();
    ASSERT_GE(fd, 0);
    bytes hello = take(fd, 67);
    ASSERT_EQ(hello.size(), 67u);
    controls[hello[3] == uid_a[0] ? 0 : 1] = fd;
    put(fd, {1, 2, 3, 4, 5, 6, 7, 8, 9, static_cast<uint8_t>(i)});
  }
  ASSERT_GE(controls[0], 0);
  ASSERT_GE(controls[1], 0);
  ASSERT_TRUE(pump_until([&] {
    return client(0).state == VELK_RELAY_CONNECTED && client(1).state == VELK_RELAY_CONNECTED;
  }));

  offer_arrives(relayed_link(peer, uid_a));
  ASSERT_EQ(state(), "GATHERING");
  ::shutdown(controls[1], SHUT_RDWR);
  ASSERT_TRUE(pump_until([&] {
    return client(0).state == VELK_RELAY_WAIT_RECONNECT || client(1).state == VELK_RELAY_WAIT_RECONNECT;
  }));
  EXPECT_EQ(state(), "GATHERING");
  ::shutdown(controls[0], SHUT_RDWR);
  ASSERT_TRUE(pump_until([&] { return state() == "FAILED"; }));
}

}  // namespace
}  // namespace velk_test
