// Two cores linked through the test relay alone move the running link onto
// a direct uTP stream over an ICE path (on loopback): connection.list then
// shows it on uTP and no longer relayed, and numbered app frames sent without
// pause across the swap all arrive, complete and in order.
#include <gtest/gtest.h>

#include <thread>

#include "cbor_diag.h"
#include "e2e/numbered_frames.h"
#include "relay_cores.h"

namespace velk_test {
namespace {

struct peer_core {
  std::unique_ptr<relay_core> core;
  std::unique_ptr<app_client> admin;
  bytes host_id, uid, pubkey;
};

void set_up(peer_core* s, const std::string& relay, const std::string& name, uint8_t seed) {
  s->core = std::make_unique<relay_core>(relay);
  s->admin = s->core->admin("dashboard", seed);
  ASSERT_NE(s->admin, nullptr) << s->core->log();
  s->host_id = bytes_at(s->admin->call("host.get"), "data.hid");
  s->uid = bytes_at(s->admin->call("identity.create", cb::array({cb::text(name)})), "data.uid");
  s->pubkey = bytes_at(s->admin->call("identity.export", cb::array({cb::blob(s->uid)})), "data.signers.0.pubkey");
  for (int i = 0; i < 3000 && text_at(s->admin->call("relay.list"), "data.0.state") != "connected"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bytes contact_doc(const peer_core& s, const std::string& name, const std::string& transport) {
  return cb::map({{"uid", cb::blob(s.uid)},
                  {"name", cb::text(name)},
                  {"signers", cb::array({cb::map({{"pubkey", cb::blob(s.pubkey)}})})},
                  {"hosts", cb::array({cb::map({{"host_id", cb::blob(s.host_id)},
                                                 {"transports", cb::array({cb::text(transport)})}})})}});
}

// An approved app of protocol "chat" holding the identity, announced ready.
std::unique_ptr<app_client> chat_app(peer_core& s, const std::string& name, bytes* wsid) {
  int fd = app_client::connect_unix(s.core->socket_path());
  auto client = std::make_unique<app_client>(fd, fd, name);
  login_result r = client->login({"chat"}, false);
  s.admin->call("app.approve", cb::array({cb::blob(r.app_id)}));
  client->read_frame();  // approved
  client->read_frame();  // ready
  s.admin->call("app.grantIdentity", cb::array({cb::blob(r.app_id), cb::blob(s.uid)}));
  s.admin->call("app.setContacts",
                cb::array({cb::blob(r.app_id), cb::blob(s.uid), cb::map({{"mode", cb::text("all")}})}));
  client->send_frame(cb::map({{"ready", cb::boolean(true)}}));
  *wsid = r.app_id;
  return client;
}

bytes peer_of(const bytes& luid, const peer_core& far, const bytes& rsid) {
  return cb::map({{"luid", cb::blob(luid)}, {"ruid", cb::blob(far.uid)}, {"rhid", cb::blob(far.host_id)},
                  {"rsid", cb::blob(rsid)}, {"protocol", cb::text("chat")}});
}

TEST(RelayUpgrade, RelayedLinkMovesOntoUtpWithoutLosingAFrame) {
  test_relay relay;
  ASSERT_TRUE(relay.ready()) << relay.log();
  peer_core a, b;
  set_up(&a, relay.endpoint(), "Ada", 11);
  set_up(&b, relay.endpoint(), "Bo", 12);
  std::string via = "relay://" + relay.endpoint();
  a.admin->call("identity.contact.import", cb::array({cb::blob(contact_doc(b, "Bo", via))}));
  a.admin->call("identity.contact.add", cb::array({cb::blob(a.uid), cb::blob(b.uid)}));
  b.admin->call("identity.contact.import", cb::array({cb::blob(contact_doc(a, "Ada", via))}));
  b.admin->call("identity.contact.add", cb::array({cb::blob(b.uid), cb::blob(a.uid)}));

  bytes wa, wb;
  auto chat_a = chat_app(a, "chat-a", &wa);
  auto chat_b = chat_app(b, "chat-b", &wb);
  a.admin->call("connection.connect", cb::array({cb::blob(a.uid), cb::blob(b.uid)}));

  // B's app collects what arrives while A's app sends.
  frame_collector collector(*chat_b);

  // Numbered frames from the moment the relayed link carries them until
  // well after both sides report the link on uTP.
  uint32_t sent = 0, sent_when_upgraded = 0;
  bool relayed_seen = false, both_upgraded = false;
  std::chrono::steady_clock::time_point first_sent, upgrade_seen;
  bytes at_a, at_b;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline && !(both_upgraded && sent >= sent_when_upgraded + 300)) {
    bytes r = chat_a->call("peer.send", cb::array({peer_of(a.uid, b, wb), cb::blob(numbered(sent))}));
    if (diag(r).find("\"err\"") == std::string::npos) {
      if (sent == 0) first_sent = std::chrono::steady_clock::now();
      sent++;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // not linked yet, or between the swaps
    }
    if (sent % 25 == 0 && !both_upgraded) {
      at_a = a.admin->call("connection.list");
      at_b = b.admin->call("connection.list");
      if (diag(at_a).find("\"relay\": true") != std::string::npos) relayed_seen = true;
      if (link_upgraded(at_a) && link_upgraded(at_b)) {
        both_upgraded = true;
        sent_when_upgraded = sent;
        upgrade_seen = std::chrono::steady_clock::now();
      }
    }
  }
  const bool all_arrived = collector.wait_for(sent);

  RecordProperty("frames", static_cast<int>(sent));
  RecordProperty("framesBeforeUpgradeSeen", static_cast<int>(sent_when_upgraded));
  // From the first frame over the relayed link to both ends listing it on uTP.
  RecordProperty("msRelayedToUpgraded", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                             upgrade_seen - first_sent)
                                                             .count()));
  EXPECT_TRUE(relayed_seen) << "the link first ran through the relay";
  ASSERT_TRUE(both_upgraded) << diag(at_a) << diag(at_b) << diag(a.admin->call("ice.list")) << a.core->log()
                             << b.core->log();
  EXPECT_EQ(text_at(at_a, "data.0.protocolState"), "velk_running");
  EXPECT_GT(sent_when_upgraded, 0u);
  EXPECT_TRUE(all_arrived) << collector.received << " of " << sent;
  EXPECT_TRUE(collector.in_order.load());
  for (peer_core* s : {&a, &b}) {
    bytes ice = s->admin->call("ice.list");
    EXPECT_EQ(text_at(ice, "data.0.state"), "READY") << diag(ice);
    EXPECT_EQ(text_at(ice, "data.0.upgradeState"), "complete") << diag(ice);
    bytes utp = s->admin->call("utp.list");
    EXPECT_EQ(text_at(utp, "data.0.state"), "connected") << diag(utp);
  }
}

}  // namespace
}  // namespace velk_test
