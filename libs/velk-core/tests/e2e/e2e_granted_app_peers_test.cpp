// Across a link, a granted app deals only with what its grant and contact
// settings show, checked by both cores of a send; and a non-admin app is
// never a peer of an admin app, whatever protocol it names: the devices'
// admin apps (the dashboards) speak only with each other.
#include "app_pushes.h"

namespace velk_test {
namespace {

bytes peer_at(const bytes& luid, const bytes& ruid, const bytes& rhid, const bytes& rsid, const std::string& protocol) {
  return cb::map({{"luid", cb::blob(luid)},
                  {"ruid", cb::blob(ruid)},
                  {"rhid", cb::blob(rhid)},
                  {"rsid", cb::blob(rsid)},
                  {"protocol", cb::text(protocol)}});
}

// Bob's two devices A and B, their admin apps of protocol "velk" as the
// dashboard's. On B an app names that protocol too, approved without admin
// and granted Bob; on A a plain app of the same protocol holds Bob too. A
// chat app on each marks the link's order.
TEST(E2eGrantedAppPeers, ANonAdminAppIsNeverAPeerOfTheAdminApps) {
  node a, b;
  a.start(71);
  b.start(72);
  b.make_identity("Bob");
  ASSERT_NO_FATAL_FAILURE(join_as_second_device(a, b, "Bob"));
  bytes plain_id, rogue_id, chat_a_id, chat_b_id;
  auto plain = a.app("plain", "velk", b.uid, &plain_id);
  auto chat_a = a.app("chat-a", "chat", b.uid, &chat_a_id);
  auto rogue = b.app("rogue", "velk", b.uid, &rogue_id);
  auto chat_b = b.app("chat-b", "chat", b.uid, &chat_b_id);
  bytes a_admin = bytes_at(a.admin->call("app.list"), "data.0.wsid");
  bytes b_admin = bytes_at(b.admin->call("app.list"), "data.0.wsid");
  a.admin->call("connection.connect", cb::array({cb::blob(b.uid), cb::blob(b.uid)}));

  // B's services reach A's apps in B's registry order: once A's chat app
  // heard of B's, every app of A would have heard of the rogue. No app
  // that is not an admin app speaks the admin apps' protocol across a link.
  auto heard = pushes_until(*chat_a, [&](const bytes& p) { return is_peer_push(p, chat_b_id, true); });
  ASSERT_TRUE(any_of(heard, [&](const bytes& p) { return is_peer_push(p, chat_b_id, true); }))
      << a.proc.log() << b.proc.log();
  auto plain_heard = pushes_within(*plain, 300);
  EXPECT_FALSE(any_of(plain_heard, [&](const bytes& p) { return is_peer_push(p, rogue_id, true); }));
  EXPECT_FALSE(any_of(plain_heard, [&](const bytes& p) { return is_peer_push(p, b_admin, true); }));
  auto admin_heard = pushes_within(*a.admin, 300);
  EXPECT_TRUE(any_of(admin_heard, [&](const bytes& p) { return is_peer_push(p, b_admin, true); }));
  EXPECT_FALSE(any_of(admin_heard, [&](const bytes& p) { return is_peer_push(p, rogue_id, true); }));
  auto rogue_heard = pushes_within(*rogue, 300);
  EXPECT_FALSE(any_of(rogue_heard, [&](const bytes& p) { return is_peer_push(p, a_admin, true); }));
  EXPECT_FALSE(any_of(rogue_heard, [&](const bytes& p) { return is_peer_push(p, b_admin, true); }));
  EXPECT_FALSE(any_of(rogue_heard, [&](const bytes& p) { return is_peer_push(p, plain_id, true); }));

  // The rogue names A's admin app and the plain app anyway: A's core
  // delivers neither, and the admin apps still talk. The link carries the
  // frames in order: once A's chat app has the rogue's third, the others
  // would have arrived.
  rogue->call("peer.send", cb::array({peer_at(b.uid, b.uid, a.host_id, a_admin, "velk"), cb::blob(bytes{1})}));
  rogue->call("peer.send", cb::array({peer_at(b.uid, b.uid, a.host_id, plain_id, "velk"), cb::blob(bytes{2})}));
  rogue->call("peer.send", cb::array({peer_at(b.uid, b.uid, a.host_id, chat_a_id, "chat"), cb::blob(bytes{3})}));
  auto chat_got = pushes_until(*chat_a, [](const bytes& p) { return frame_with(p, bytes{3}); });
  ASSERT_TRUE(any_of(chat_got, [](const bytes& p) { return frame_with(p, bytes{3}); })) << a.proc.log();
  EXPECT_FALSE(any_of(pushes_within(*a.admin, 300), [](const bytes& p) { return frame_with(p, bytes{1}); }));
  EXPECT_FALSE(any_of(pushes_within(*plain, 300), [](const bytes& p) { return frame_with(p, bytes{2}); }));
  b.admin->call("peer.send", cb::array({peer_at(b.uid, b.uid, a.host_id, a_admin, "velk"), cb::blob(bytes{4})}));
  auto admin_got = pushes_until(*a.admin, [](const bytes& p) { return frame_with(p, bytes{4}); });
  EXPECT_TRUE(any_of(admin_got, [](const bytes& p) { return frame_with(p, bytes{4}); })) << a.proc.log();

  // Nor on its own core, where a frame is handed over before the sender's
  // answer: B's admin app and the rogue never meet.
  rogue->call("peer.send", cb::array({peer_at(b.uid, b.uid, b.host_id, b_admin, "velk"), cb::blob(bytes{5})}));
  EXPECT_FALSE(any_of(pushes_within(*b.admin, 300), [](const bytes& p) { return frame_with(p, bytes{5}); }));
}

// Ann on A and Bob on B, each a contact of the other; A knows where B
// listens.
void befriend_across(node& a, node& b) {
  a.admin->call("identity.contact.import", cb::array({cb::blob(cb::map({{"uid", cb::blob(b.uid)},
                                                                         {"name", cb::text("Bob")},
                                                                         {"signers", cb::array({cb::map({{"pubkey", cb::blob(b.pubkey)}})})},
                                                                         {"hosts", cb::array({cb::map({{"host_id", cb::blob(b.host_id)},
                                                                                                       {"transports", cb::array({cb::text("velk://127.0.0.1:" + std::to_string(b.port))})}})})}}))}));
  a.admin->call("identity.contact.add", cb::array({cb::blob(a.uid), cb::blob(b.uid)}));
  b.admin->call("identity.contact.import", cb::array({cb::blob(cb::map({{"uid", cb::blob(a.uid)},
                                                                         {"name", cb::text("Ann")},
                                                                         {"signers", cb::array({cb::map({{"pubkey", cb::blob(a.pubkey)}})})}}))}));
  b.admin->call("identity.contact.add", cb::array({cb::blob(b.uid), cb::blob(a.uid)}));
}

// Ann on A and Bob on B are contacts with a live link; Ann's app sends to
// Bob's. The sender's settings bound it on A's core, the receiver's on B's.
TEST(E2eGrantedAppPeers, ContactSettingsBoundBothEndsOfASend) {
  node a, b;
  a.start(73);
  b.start(74);
  a.make_identity("Ann");
  b.make_identity("Bob");
  befriend_across(a, b);
  bytes wa, wb, wa2, wb2;
  auto chat_a = a.app("chat-a", "chat", a.uid, &wa);
  auto chat_b = b.app("chat-b", "chat", b.uid, &wb);
  // The markers' road: Ann's other app to Bob's other app, both "all".
  auto marker_a = a.app("marker-a", "chat", a.uid, &wa2);
  auto marker_b = b.app("marker-b", "chat", b.uid, &wb2);
  a.admin->call("connection.connect", cb::array({cb::blob(a.uid), cb::blob(b.uid)}));
  auto heard = pushes_until(*chat_a, [&](const bytes& p) { return is_peer_push(p, wb, true); });
  ASSERT_TRUE(any_of(heard, [&](const bytes& p) { return is_peer_push(p, wb, true); })) << a.proc.log() << b.proc.log();

  const bytes lou(32, 0x61);
  auto settings = [](const std::string& mode, const bytes& listed) {
    return cb::map({{"mode", cb::text(mode)}, {"contacts", cb::array({cb::blob(listed)})}});
  };
  struct row {
    const char* name;
    bytes sender;    // Ann's settings on A
    bytes receiver;  // Bob's settings on B
    bool delivered;
  };
  const row rows[] = {
      {"both all", cb::map({{"mode", cb::text("all")}}), cb::map({{"mode", cb::text("all")}}), true},
      {"sender denies Bob", settings("deny", b.uid), cb::map({{"mode", cb::text("all")}}), false},
      {"sender allows Lou only", settings("allow", lou), cb::map({{"mode", cb::text("all")}}), false},
      {"sender shows none", cb::map({{"mode", cb::text("none")}}), cb::map({{"mode", cb::text("all")}}), false},
      {"sender allows Bob", settings("allow", b.uid), cb::map({{"mode", cb::text("all")}}), true},
      {"receiver denies Ann", cb::map({{"mode", cb::text("all")}}), settings("deny", a.uid), false},
  };
  uint8_t n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    a.admin->call("app.setContacts", cb::array({cb::blob(wa), cb::blob(a.uid), r.sender}));
    b.admin->call("app.setContacts", cb::array({cb::blob(wb), cb::blob(b.uid), r.receiver}));
    const bytes payload{++n};
    bytes sent = chat_a->call("peer.send", cb::array({peer_at(a.uid, b.uid, b.host_id, wb, "chat"), cb::blob(payload)}));
    // A marker follows on the same link: once it is on B, a delivered frame
    // would be too.
    const bytes marker{static_cast<uint8_t>(0x80 + n)};
    marker_a->call("peer.send", cb::array({peer_at(a.uid, b.uid, b.host_id, wb2, "chat"), cb::blob(marker)}));
    auto marked = pushes_until(*marker_b, [&](const bytes& p) { return frame_with(p, marker); });
    ASSERT_TRUE(any_of(marked, [&](const bytes& p) { return frame_with(p, marker); })) << b.proc.log();
    auto got = pushes_within(*chat_b, 300);
    EXPECT_EQ(any_of(got, [&](const bytes& p) { return frame_with(p, payload); }), r.delivered) << diag(sent);
    if (r.delivered) {
      EXPECT_EQ(diag(sent).find("\"err\""), std::string::npos) << diag(sent);
    } else if (std::string(r.name).starts_with("sender")) {
      EXPECT_EQ(int_at(sent, "data.code"), 311) << diag(sent);
      EXPECT_EQ(text_at(sent, "data.msg"), "No connection.");
    }
  }
}

// Two of Ann's apps on A are withdrawn, one by taking its grant, one by
// removing it: B's core forgets them, so an app of Bob's that is told again
// of A's services hears only of those still there.
TEST(E2eGrantedAppPeers, AWithdrawnAppIsNoLongerAnnouncedToTheFarCore) {
  node a, b;
  a.start(75);
  b.start(76);
  a.make_identity("Ann");
  b.make_identity("Bob");
  befriend_across(a, b);
  // In A's registry order, which is the order B keeps them in: the two to
  // withdraw before the one that stays.
  bytes w_revoked, w_removed, w_kept, wb;
  auto revoked = a.app("revoked", "chat", a.uid, &w_revoked);
  auto removed = a.app("removed", "chat", a.uid, &w_removed);
  auto kept = a.app("kept", "chat", a.uid, &w_kept);
  auto chat_b = b.app("chat-b", "chat", b.uid, &wb);
  a.admin->call("connection.connect", cb::array({cb::blob(a.uid), cb::blob(b.uid)}));
  for (const bytes& w : {w_revoked, w_removed, w_kept}) {
    auto heard = pushes_until(*chat_b, [&](const bytes& p) { return is_peer_push(p, w, true); });
    ASSERT_TRUE(any_of(heard, [&](const bytes& p) { return is_peer_push(p, w, true); })) << a.proc.log() << b.proc.log();
  }

  auto acked = [](const bytes& reply) { return diag(reply).find("\"data\": true") != std::string::npos; };
  ASSERT_TRUE(acked(a.admin->call("app.revokeIdentity", cb::array({cb::blob(w_revoked), cb::blob(a.uid)}))));
  ASSERT_TRUE(acked(a.admin->call("app.remove", cb::array({cb::blob(w_removed)}))));
  for (const bytes& w : {w_revoked, w_removed}) {
    auto heard = pushes_until(*chat_b, [&](const bytes& p) { return is_peer_push(p, w, false); });
    ASSERT_TRUE(any_of(heard, [&](const bytes& p) { return is_peer_push(p, w, false); })) << b.proc.log();
  }

  // New settings for Bob's app tell it again of every service of A it may
  // hear of, in the order B keeps them.
  b.admin->call("app.setContacts", cb::array({cb::blob(wb), cb::blob(b.uid), cb::map({{"mode", cb::text("all")}})}));
  auto told = pushes_until(*chat_b, [&](const bytes& p) { return is_peer_push(p, w_kept, true); });
  ASSERT_TRUE(any_of(told, [&](const bytes& p) { return is_peer_push(p, w_kept, true); })) << b.proc.log();
  EXPECT_FALSE(any_of(told, [&](const bytes& p) { return is_peer_push(p, w_revoked, true); }));
  EXPECT_FALSE(any_of(told, [&](const bytes& p) { return is_peer_push(p, w_removed, true); }));
}

}  // namespace
}  // namespace velk_test
