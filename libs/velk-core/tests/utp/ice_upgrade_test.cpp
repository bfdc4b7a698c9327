// Upgrade sessions in-process, on one core with a relay connection whose
// transport is a test sink: the last frame and a relay that takes only part
// of it, simultaneous offers settled by the uid order, and sessions whose
// offer or answer never comes back failing, with exactly one retry.
#include <mbedtls/gcm.h>

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cbor_build.h"
#include "cbor_diag.h"
#include "recording_apps.h"
#include "utp_fixture.h"
#include "velk/core/ice/ice_upgrade.h"
#include "velk/core/net/c2c.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/rpc_server.h"
#include "velk/core/timers.h"
#include "velk/core/utp/utp_transport.h"
#include "velk/ice/agent.h"

namespace {

using namespace velk_utp_test;
namespace cb = velk_test::cb;

std::vector<std::string> g_replies;  // what the core-to-core server answered
std::vector<uint8_t> g_relay;        // what the relay transport took
size_t g_relay_takes = SIZE_MAX;     // bytes the relay takes per write

int capture_reply(void*, const uint8_t* frame, size_t length) {
  g_replies.push_back(velk_test::cbor_diag::of(std::vector<uint8_t>(frame, frame + length)));
  return 0;
}

int relay_sink(velk_connection*, const uint8_t* bytes, size_t length) {
  size_t taken = std::min(length, g_relay_takes);
  g_relay.insert(g_relay.end(), bytes, bytes + taken);
  return static_cast<int>(taken);
}

// A core with ICE agents on loopback, a uTP pool, the upgrade sessions and
// one running relay connection of (luid, ruid).
struct UpgradeCore : Side {
  velk_tcp_pool* pool = nullptr;
  velk_ice_upgrade_service* upgrade = nullptr;
  velk_connection* relay = nullptr;

  UpgradeCore(uint8_t luid, uint8_t ruid, bool ice_on = true) {
    auto connections = std::make_unique<velk_tcp_pool>(&core);
    pool = connections.get();
    core.services.pool = std::move(connections);
    core.c2c_server = velk_rpc_server_init(&core, capture_reply);
    static const velk_rpc_handler kOffer = {"iceOffer", nullptr, nullptr, velk_core_op_ice_offer};
    velk_rpc_server_register(core.c2c_server, &kOffer);
    auto sessions = velk_make_ice_upgrade(&core);
    upgrade = sessions.get();
    core.services.upgrade = std::move(sessions);
    if (ice_on) {
      EXPECT_EQ(upgrade->init(), 0);
    }
    uint8_t l[32], r[32];
    memset(l, luid, 32);
    memset(r, ruid, 32);
    relay = pool->init_connection(l, r);
    relay->context_state = VELK_CTX_CONNECTED;
    relay->protocol_state = VELK_PS_VELK_RUNNING;
    relay->via_relay = true;
    relay->send = relay_sink;
    relay->out_key.fill(7);
    relay->out_nonce.fill(3);
    core.seconds = 1000;
  }

  // The peer's "iceOffer" request arriving on the relay connection.
  void offer_arrives(int id) {
    const std::string sdp =
        "a=ice-ufrag:peer\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
        "a=candidate:1 1 UDP 2130706431 127.0.0.1 9 typ host\r\na=end-of-candidates\r\n";
    cb::bytes frame = cb::map({{"op", cb::text("iceOffer")},
                                      {"args", cb::array({cb::text(sdp)})},
                                      {"id", cb::uint(static_cast<uint64_t>(id))}});
    velk_rpc_server_receive(core.c2c_server, relay, nullptr, frame.data(), frame.size());
  }

  std::vector<velk_ice_session_view> sessions() const { return upgrade->sessions(); }

  // Polls the agents until the condition holds (real time, generous).
  template <typename Done>
  bool poll_until(Done done) {
    for (int i = 0; i < 12000 && !done(); ++i) {
      velk_poll_set set;
      ice->collect(set);
      ::poll(set.entries().data(), set.entries().size(), 5);
      ice->poll();
    }
    return done();
  }

  // The reply this side got to its own offer.
  void offer_reply(bool error, const std::string& msg) {
    cb::bytes frame = error ? cb::map({{"data", cb::map({{"code", cb::uint(409)}, {"msg", cb::text(msg)}})},
                                              {"err", cb::uint(1)}})
                                   : cb::map({{"data", cb::text(msg)}, {"ack", cb::uint(1)}});
    velk_rpc_client_receive(&relay->rpc, relay, frame.data(), frame.size());
  }
};

class IceUpgrade : public UtpPool {
 protected:
  void SetUp() override {
    UtpPool::SetUp();
    g_replies.clear();
    g_relay.clear();
    g_relay_takes = SIZE_MAX;
  }
};

// The last frame ends the relay stream: 0x21, length 16, the tag of an empty
// plaintext under the out key and nonce, which then counts on. When the relay
// takes only part of it, the tail waits as pending output and goes out
// first: the bytes on the relay are exactly the frame.
TEST_F(IceUpgrade, LastFrameCutShortIsCompletedOnTheRelay) {
  UpgradeCore side(2, 1);
  velk_connection* c = side.relay;
  auto nonce = c->out_nonce;
  g_relay_takes = 9;
  ASSERT_EQ(velk_connection_send_last_frame(c), 0);
  EXPECT_TRUE(c->output_blocked);
  ASSERT_EQ(c->pending.size() - c->pending_written, 12u);
  // Nothing else may follow on the relay until the tail is out.
  EXPECT_EQ(velk_connection_send_last_frame(c), -1);
  g_relay_takes = SIZE_MAX;
  EXPECT_EQ(side.pool->flush_pending(c), 0);
  ASSERT_EQ(g_relay.size(), 21u);
  EXPECT_EQ(g_relay[0], 0x21);
  EXPECT_EQ((std::vector<uint8_t>(g_relay.begin() + 1, g_relay.begin() + 5)), (std::vector<uint8_t>{0, 0, 0, 16}));

  // The peer authenticates it with its in key and nonce (our out ones).
  velk_connection peer;
  peer.in_key = c->out_key;
  peer.in_nonce = nonce;
  uint8_t nothing[1];
  EXPECT_EQ(velk_connection_decrypt(&peer, g_relay.data() + 5, 0, g_relay.data() + 5, nothing, 0), 0);
  EXPECT_NE(c->out_nonce, nonce);

  // Both ends derive one token: one side's in key is the other's out key.
  velk_connection other;
  other.in_key = c->out_key;
  other.out_key = c->in_key;
  EXPECT_EQ(velk_swap_token(c), velk_swap_token(&other));
}

// Both sides offered at once. The larger side refuses the other's offer and
// keeps its own attempt; the smaller side drops its attempt, answers the
// larger side's offer and ignores the refusal of its own.
TEST_F(IceUpgrade, SimultaneousOffersSettleOnOneSession) {
  {
    UpgradeCore larger(2, 1);
    larger.upgrade->start(larger.relay);
    ASSERT_EQ(larger.sessions().size(), 1u);
    larger.offer_arrives(5);
    ASSERT_EQ(g_replies.size(), 1u);
    EXPECT_NE(g_replies[0].find(R"("code": 409, "msg": "ICE already in progress")"), std::string::npos)
        << g_replies[0];
    ASSERT_EQ(larger.sessions().size(), 1u);
    EXPECT_TRUE(larger.sessions()[0].initiator);
  }
  g_replies.clear();
  UpgradeCore smaller(1, 2);
  smaller.upgrade->start(smaller.relay);
  smaller.offer_arrives(6);
  EXPECT_TRUE(g_replies.empty());  // answered once gathering is done
  ASSERT_EQ(smaller.sessions().size(), 1u);
  EXPECT_FALSE(smaller.sessions()[0].initiator);
  smaller.offer_reply(true, "ICE already in progress");
  ASSERT_EQ(smaller.sessions().size(), 1u);
  EXPECT_STREQ(smaller.sessions()[0].state, "GATHERING");
  // Gathering done: the open offer is answered with this side's description.
  ASSERT_TRUE(smaller.poll_until([&] { return !g_replies.empty(); }));
  EXPECT_NE(g_replies[0].find("a=ice-ufrag:"), std::string::npos) << g_replies[0];
  EXPECT_NE(g_replies[0].find(R"("ack": 6)"), std::string::npos) << g_replies[0];
  EXPECT_STREQ(smaller.sessions()[0].state, "CONNECTING");
}

// An offer whose answer never comes fails after the session's lifetime and is
// retried once, 5 s later; the retry is not retried again.
TEST_F(IceUpgrade, UnansweredOfferFailsAndIsRetriedOnce) {
  UpgradeCore side(2, 1);
  side.upgrade->start(side.relay);
  ASSERT_TRUE(side.poll_until([&] {
    auto s = side.sessions();
    return !s.empty() && std::string(s[0].state) == "POLLING_ANSWER";
  }));
  EXPECT_FALSE(g_relay.empty());  // the offer went out on the relay connection

  side.core.seconds += kVelkUpgradeLifetime + 1;
  side.upgrade->periodic();
  EXPECT_TRUE(side.sessions().empty());
  for (int i = 0; i < 4; ++i) velk_core_tick(&side.core);
  EXPECT_TRUE(side.sessions().empty());
  velk_core_tick(&side.core);  // 5 s after the failure
  ASSERT_EQ(side.sessions().size(), 1u);
  EXPECT_EQ(side.sessions()[0].retry_count, 1u);

  side.core.seconds += kVelkUpgradeLifetime + 1;
  side.upgrade->periodic();
  for (int i = 0; i < 10; ++i) velk_core_tick(&side.core);
  EXPECT_TRUE(side.sessions().empty());
}

// Both sides retry a failed attempt, and the side that answers the other's
// retried offer is on its second attempt too: when that one fails, nothing
// is retried again (the two sides used to take turns for ever).
TEST_F(IceUpgrade, AnsweringTheOthersRetryCountsAsThisLinksRetry) {
  UpgradeCore side(1, 2);
  side.offer_arrives(3);
  ASSERT_EQ(side.sessions().size(), 1u);
  EXPECT_EQ(side.sessions()[0].retry_count, 0u);
  side.core.seconds += kVelkUpgradeLifetime + 1;
  side.upgrade->periodic();
  ASSERT_TRUE(side.sessions().empty());

  // The peer's retry arrives before this side's own comes due.
  side.offer_arrives(4);
  ASSERT_EQ(side.sessions().size(), 1u);
  EXPECT_EQ(side.sessions()[0].retry_count, 1u);
  for (int i = 0; i < 5; ++i) velk_core_tick(&side.core);
  ASSERT_EQ(side.sessions().size(), 1u) << "this side's own retry finds the live session";
  side.core.seconds += kVelkUpgradeLifetime + 1;
  side.upgrade->periodic();
  for (int i = 0; i < 10; ++i) velk_core_tick(&side.core);
  EXPECT_TRUE(side.sessions().empty());

  // A fresh relay connection gets its own retry again.
  side.pool->close(side.relay);
  uint8_t l[32], r[32];
  memset(l, 1, 32);
  memset(r, 2, 32);
  side.relay = side.pool->init_connection(l, r);
  side.relay->context_state = VELK_CTX_CONNECTED;
  side.relay->protocol_state = VELK_PS_VELK_RUNNING;
  side.relay->via_relay = true;
  side.relay->send = relay_sink;
  side.offer_arrives(5);
  ASSERT_EQ(side.sessions().size(), 1u);
  EXPECT_EQ(side.sessions()[0].retry_count, 0u);
}

// The peer's offer can come in the same read as the end of the handshake,
// before this core has handled the link's "established" event: it is
// answered like any other, and the event then starts no second attempt.
TEST_F(IceUpgrade, AnOfferBeforeTheLinkIsMarkedConnectedIsAnswered) {
  UpgradeCore side(1, 2);
  side.relay->context_state = VELK_CTX_IN_MAKING;
  side.offer_arrives(3);
  EXPECT_TRUE(g_replies.empty()) << g_replies[0];  // answered once gathering is done
  ASSERT_EQ(side.sessions().size(), 1u);
  EXPECT_FALSE(side.sessions()[0].initiator);
  EXPECT_EQ(side.sessions()[0].retry_count, 0u);
  side.pool->mark_connected(side.relay);
  EXPECT_TRUE(side.upgrade->has_live_session(side.relay->luid, side.relay->ruid));
  ASSERT_TRUE(side.poll_until([&] { return !g_replies.empty(); }));
  EXPECT_NE(g_replies[0].find("a=ice-ufrag:"), std::string::npos) << g_replies[0];
}

// A core running without ICE refuses offers and holds no session.
TEST_F(IceUpgrade, OfferWithoutIceIsRefused) {
  UpgradeCore side(1, 2, false);
  side.offer_arrives(4);
  ASSERT_EQ(g_replies.size(), 1u);
  EXPECT_NE(g_replies[0].find(R"("code": 500, "msg": "ICE not available")"), std::string::npos) << g_replies[0];
  EXPECT_TRUE(side.sessions().empty());
}

// A session waiting to answer fails as soon as the relay connection carrying
// the offer goes away, and is freed at the next sweep.
TEST_F(IceUpgrade, AnswerWaitingFailsWhenTheRelayGoes) {
  UpgradeCore side(1, 2);
  side.offer_arrives(3);
  ASSERT_EQ(side.sessions().size(), 1u);
  side.pool->close(side.relay);
  ASSERT_EQ(side.sessions().size(), 1u);
  EXPECT_STREQ(side.sessions()[0].state, "FAILED");
  EXPECT_FALSE(side.sessions()[0].has_relay_conn);
  side.upgrade->periodic();
  EXPECT_TRUE(side.sessions().empty());
}

// The ICE agent's socket closed behind its back fails the path at once. A
// link that moved onto it (or is between its two swaps) has nothing left to
// carry it: it closes in the same turn and its apps hear of it, instead of
// failing every write with "socket dead" until the liveness check. A link
// still wholly on its relay goes on there.
TEST_F(IceUpgrade, ALostIceDescriptorClosesTheLinkOnThePathOrLeavesItOnItsRelay) {
  struct row {
    const char* what;
    int32_t state;
    uint32_t stage;
    bool outgoing, incoming;
    bool closes;
  };
  const row rows[] = {
      {"upgraded", VELK_UPGRADE_READY, VELK_SWAP_COMPLETE, true, true, true},
      {"sending on uTP, reading the relay's last frames", VELK_UPGRADE_CONNECTED, VELK_SWAP_SENT_LAST, true, false,
       true},
      {"swap hello written", VELK_UPGRADE_CONNECTED, VELK_SWAP_SENT_UPGRADE, false, false, true},
      {"path up, no swap begun", VELK_UPGRADE_CONNECTED, VELK_SWAP_NONE, false, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    UpgradeCore side(2, 1);
    auto apps = std::make_unique<velk_test::recording_apps>();
    velk_test::recording_apps* told = apps.get();
    side.core.services.apps = std::move(apps);
    ASSERT_EQ(side.upgrade->start_initiator(side.relay, 0), 0);
    velk_upgrade_session* s = side.upgrade->find(side.relay->luid, side.relay->ruid);
    ASSERT_NE(s, nullptr);
    velk_utp_socket* socket = side.Side::pool->connect_over_ice(s->agent);
    ASSERT_NE(socket, nullptr);
    s->utp = socket;
    s->state = r.state;
    s->swap_stage = r.stage;
    s->outgoing_swapped = r.outgoing;
    s->incoming_swapped = r.incoming;
    if (r.stage != VELK_SWAP_NONE && r.stage != VELK_SWAP_COMPLETE) s->swapping = side.relay;
    if (r.outgoing) {
      side.relay->via_relay = false;
      side.relay->upgraded_utp = socket;
      side.relay->send = velk_write_to_utp;
    }
    if (r.incoming) {
      side.relay->transport_kind = VELK_TRANSPORT_UTP;
      s->upgraded = side.relay;
    }

    int fd = s->agent->agent->descriptor();
    ::close(fd);
    ASSERT_TRUE(side.ice->descriptor_closed(fd));
    EXPECT_STREQ(side.sessions()[0].state, "FAILED");
    if (r.closes) {
      EXPECT_EQ(side.relay->context_state, VELK_CTX_FREE) << "closed in the same turn";
      EXPECT_EQ(told->signals, std::vector<std::string>{"connection"});
    } else {
      EXPECT_EQ(side.relay->context_state, VELK_CTX_CONNECTED);
      EXPECT_EQ(side.relay->send, relay_sink) << "still on its relay";
      EXPECT_TRUE(told->signals.empty());
    }
    side.upgrade->periodic();
    EXPECT_TRUE(side.sessions().empty());
  }
}

}  // namespace
