// A core older than the admin marks announces its dashboard as it announces
// any app: unmarked. Here an unmarked far app that names a protocol of this
// core's admin apps is no peer of any app: none hears of it, sends to it or
// gets its frames. Far apps of other protocols pass as before.
#include "app_pushes.h"
#include "certificates.h"
#include "core_request.h"
#include "test_peer.h"

namespace velk_test {
namespace {

bytes peer_item(const bytes& rsid, const std::string& protocol) {
  return cb::map({{"rsid", cb::blob(rsid)}, {"name", cb::text("far")}, {"protocol", cb::text(protocol)},
                  {"online", cb::boolean(true)}});
}

bool peer_push_of(const bytes& push, const bytes& rsid) {
  return text_at(push, "type") == "peer" && bytes_at(push, "peer.rsid") == rsid;
}

// The destinations of the "send" requests the core made on `p`'s link, until
// one goes to `until` (included), or the time is up.
std::vector<bytes> sends_until(test_peer& p, const bytes& until) {
  std::vector<bytes> seen;
  for (int i = 0; i < 500 && !p.eof; ++i) {
    p.pump(20);
    for (const bytes& m : p.messages) {
      velk_message msg = velk_core_handle_message(nullptr, m.data(), m.size());
      if (msg.kind != velk_message_kind::request) continue;
      bytes frame(msg.wrapped.begin(), msg.wrapped.end());
      if (text_at(frame, "op") == "send") seen.push_back(bytes_at(frame, "args.1"));
    }
    p.messages.clear();
    if (std::find(seen.begin(), seen.end(), until) != seen.end()) break;
  }
  return seen;
}

TEST(E2eOlderCorePeers, AnUnmarkedFarAppOfTheAdminAppsProtocolIsNoPeer) {
  node a;
  a.start(77);
  a.make_identity("Ann");
  peer_keys bob_key{78};
  genesis_made bob = genesis_of("Bob", bob_key);
  a.admin->call("identity.contact.import",
                cb::array({cb::blob(cb::map({{"uid", cb::blob(bob.uid)},
                                             {"name", cb::text("Bob")},
                                             {"signers", cb::array({cb::map({{"pubkey", cb::blob(public_key_of(bob_key))}})})}}))}));
  a.admin->call("identity.contact.add", cb::array({cb::blob(a.uid), cb::blob(bob.uid)}));
  // On A an app that names the admin app's protocol, and a chat app; both
  // hold Ann with every contact shown.
  bytes w_rogue, w_chat;
  auto rogue = a.app("rogue", "velk", a.uid, &w_rogue);
  auto chat = a.app("chat", "chat", a.uid, &w_chat);
  const bytes a_admin = bytes_at(a.admin->call("app.list"), "data.0.wsid");

  test_peer older(bob.uid, bob_key, bob_key);
  older.know(a.uid, a.pubkey);
  ASSERT_TRUE(older.handshake(a.port, a.uid, a.host_id, false)) << a.proc.log();
  const int32_t peers = request_id_of(older, "peers");
  ASSERT_GE(peers, 0) << a.proc.log();
  const bytes dashboard(32, 0xD1), bob_chat(32, 0xC1), rhid(32, 0x7E);
  answer_request(older, peers, peer_item(dashboard, "velk"), "sig");
  answer_request(older, peers, peer_item(bob_chat, "chat"), "sig");

  // Once the chat app heard of Bob's chat app, every app here would have
  // heard of the dashboard announced before it.
  auto heard = pushes_until(*chat, [&](const bytes& p) { return peer_push_of(p, bob_chat); });
  ASSERT_TRUE(any_of(heard, [&](const bytes& p) { return peer_push_of(p, bob_chat); })) << a.proc.log();
  EXPECT_FALSE(any_of(pushes_within(*rogue, 300), [&](const bytes& p) { return peer_push_of(p, dashboard); }));
  EXPECT_FALSE(any_of(pushes_within(*a.admin, 300), [&](const bytes& p) { return peer_push_of(p, dashboard); }));

  // Sends to it are refused as to any peer out of reach, whatever protocol
  // they name; a send to Bob's chat app goes out.
  auto to = [&](const bytes& rsid, const std::string& protocol) {
    return cb::map({{"luid", cb::blob(a.uid)},
                    {"ruid", cb::blob(bob.uid)},
                    {"rhid", cb::blob(rhid)},
                    {"rsid", cb::blob(rsid)},
                    {"protocol", cb::text(protocol)}});
  };
  for (auto& [app, protocol] : {std::pair<app_client*, const char*>{rogue.get(), "velk"}, {chat.get(), "chat"}}) {
    bytes refused = app->call("peer.send", cb::array({to(dashboard, protocol), cb::blob(bytes{1})}));
    EXPECT_EQ(int_at(refused, "data.code"), 311) << diag(refused);
    EXPECT_EQ(text_at(refused, "data.msg"), "No connection.");
  }
  bytes sent = chat->call("peer.send", cb::array({to(bob_chat, "chat"), cb::blob(bytes{2})}));
  EXPECT_EQ(diag(sent).find("\"err\""), std::string::npos) << diag(sent);
  auto sends = sends_until(older, bob_chat);
  EXPECT_EQ(sends, std::vector<bytes>{bob_chat});

  // Its frames reach no app here; Bob's chat app's do.
  auto send_from = [&](const bytes& rsid, const bytes& lsid, const std::string& protocol, uint8_t payload, int32_t id) {
    return older.call("send", cb::array({cb::blob(rsid), cb::blob(lsid), cb::text(protocol), cb::blob(bytes{payload})}), id);
  };
  send_from(dashboard, w_rogue, "velk", 3, 10);
  send_from(dashboard, a_admin, "velk", 4, 11);
  send_from(dashboard, w_chat, "chat", 5, 12);
  send_from(bob_chat, w_chat, "chat", 6, 13);
  auto got = pushes_until(*chat, [](const bytes& p) { return frame_with(p, bytes{6}); });
  ASSERT_TRUE(any_of(got, [](const bytes& p) { return frame_with(p, bytes{6}); })) << a.proc.log();
  EXPECT_FALSE(any_of(got, [](const bytes& p) { return frame_with(p, bytes{5}); }));
  EXPECT_FALSE(any_of(pushes_within(*rogue, 300), [](const bytes& p) { return frame_with(p, bytes{3}); }));
  EXPECT_FALSE(any_of(pushes_within(*a.admin, 300), [](const bytes& p) { return frame_with(p, bytes{4}); }));
}

}  // namespace
}  // namespace velk_test
