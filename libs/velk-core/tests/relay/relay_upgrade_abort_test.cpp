// An upgrade that still has to answer a peer's offer ends with the relay
// control connection: losing the control connection (the relayed link stays)
// fails the session at once, not after its timeout, and the one retry
// follows as after any failure.
#include "relay_fixture.h"
#include "running_link.h"
#include "velk/core/cbor.h"
#include "velk/core/ice/ice_agents.h"
#include "velk/core/ice/ice_upgrade.h"
#include "velk/core/rpc_server.h"

namespace velk_test {
namespace {

std::vector<bytes> g_link_output;  // what the relayed link wrote

int link_sink(velk_connection*, const uint8_t* data, size_t length) {
  g_link_output.emplace_back(data, data + length);
  return static_cast<int>(length);
}

class relay_upgrades : public relay_clients {
 protected:
  void SetUp() override {
    relay_clients::SetUp();
    g_link_output.clear();
    auto agents = velk_make_ice_agents(core.get());
    agents->set_bind_address("127.0.0.1");
    ASSERT_EQ(agents->init("", 0), 0);
    core->services.ice = std::move(agents);
    auto sessions = velk_make_ice_upgrade(core.get());
    upgrade = sessions.get();
    ASSERT_EQ(upgrade->init(), 0);
    core->services.upgrade = std::move(sessions);
  }

  // A running link through the relay to `ruid`.
  velk_connection* relayed_link(const uint8_t* ruid) {
    velk_connection* c = running_link(pool, uid_a, ruid, link_sink);
    c->via_relay = true;
    return c;
  }

  // The peer's "iceOffer" request arriving on the link.
  void offer_arrives(velk_connection* link) {
    uint8_t frame[512];
    velk_cbor_writer w;
    velk_cbor_writer_init(&w, frame, sizeof frame);
    velk_cbor_append_string(&w, "op", "iceOffer");
    velk_cbor_open_array(&w, "args");
    velk_cbor_append_text_item(&w,
                               "a=ice-ufrag:peer\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
                               "a=candidate:1 1 UDP 2130706431 127.0.0.1 9 typ host\r\na=end-of-candidates\r\n");
    velk_cbor_close_array(&w);
    velk_cbor_append_int(&w, "id", 3);
    size_t n = velk_cbor_writer_finish(&w);
    ASSERT_GT(n, 0u);
    velk_rpc_server_receive(core->c2c_server, link, nullptr, frame, n);
  }

  velk_ice_upgrade_service* upgrade = nullptr;
};

TEST_F(relay_upgrades, LosingTheControlConnectionFailsWaitingAnswersAtOnce) {
  relays->add(endpoint.c_str());
  int control = connect_first({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  uint8_t peer[32];
  std::memset(peer, 0x0B, 32);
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

}  // namespace
}  // namespace velk_test
