// Apps of one protocol on two real cores see each other and exchange
// payloads through the core-to-core link.
#include "e2e_fixture.h"

namespace velk_test {
namespace {

// Builds the identity document that the other core imports. Without an address the hosts array is
// empty, so the document tells its importer of no place to dial.
bytes exported_with_address(const node& n, const std::string& name, bool with_address) {
  bytes hosts = with_address ? cb::array({cb::map({{"host_id", cb::blob(n.host_id)},
                                                   {"transports", cb::array({cb::text(
                                                                      "velk://127.0.0.1:" + std::to_string(n.port))})}})})
                             : cb::array({});
  return cb::map({{"uid", cb::blob(n.uid)},
                  {"name", cb::text(name)},
                  {"signers", cb::array({cb::map({{"pubkey", cb::blob(n.pubkey)}})})},
                  {"hosts", hosts}});
}

// The next "peer" push about `rsid` with that online value.
bool wait_peer(app_client& app, const bytes& rsid, bool online, bytes* push = nullptr) {
  // Each turn takes one push off the app's queue, and those that don't match are dropped for good,
  // so waits must be written in the order the events are expected. No push in time ends the wait
  // at once; 50 unrelated ones end it too.
  for (int i = 0; i < 50; ++i) {
    auto frame = app.next_push(10000);
    if (!frame) return false;
    if (text_at(*frame, "type") != "peer" || bytes_at(*frame, "peer.rsid") != rsid) continue;
    // The flag is matched in the printed form of the whole frame, so this depends on the exact
    // spacing that diag writes.
    if (diag(*frame).find(online ? "\"online\": true" : "\"online\": false") == std::string::npos) continue;
    if (push != nullptr) *push = *frame;
    return true;
  }
  return false;
}

// Peer pushes met on the way to the payload are consumed here, and a later wait_peer won't see
// them.
std::optional<bytes> wait_frame(app_client& app) {
  for (int i = 0; i < 50; ++i) {
    auto frame = app.next_push(10000);
    if (!frame) return std::nullopt;
    if (text_at(*frame, "type") == "frame") return frame;
  }
  return std::nullopt;
}

// Names the far app from the sender's side: luid is the sending identity, while ruid and rhid come
// from the node that hosts the app.
bytes peer_of(const bytes& luid, const node& far, const bytes& rsid) {
  return cb::map({{"luid", cb::blob(luid)},
                  {"ruid", cb::blob(far.uid)},
                  {"rhid", cb::blob(far.host_id)},
                  {"rsid", cb::blob(rsid)},
                  {"protocol", cb::text("chat")}});
}

TEST(E2eApps, PeersPayloadsAndOfflineAcrossTwoCores) {
  node a, b;
  a.start(11);
  b.start(12);
  a.make_identity("Ann");
  b.make_identity("Bob");
  // Only A is given an address, so the imported documents let A dial B but not B dial A.
  a.admin->call("identity.contact.import", cb::array({cb::blob(exported_with_address(b, "Bob", true))}));
  a.admin->call("identity.contact.add", cb::array({cb::blob(a.uid), cb::blob(b.uid)}));
  b.admin->call("identity.contact.import", cb::array({cb::blob(exported_with_address(a, "Ann", false))}));
  b.admin->call("identity.contact.add", cb::array({cb::blob(b.uid), cb::blob(a.uid)}));
  bytes wa, wb;
  auto chat_a = a.app("chat-a", "chat", a.uid, &wa);
  auto chat_b = b.app("chat-b", "chat", b.uid, &wb);

  // Bob's document lists one host with one transport, which gives the single attempt expected
  // here.
  EXPECT_EQ(int_at(a.admin->call("connection.connect", cb::array({cb::blob(a.uid), cb::blob(b.uid)})),
                   "data.attempts"),
            1);
  bytes push;
  ASSERT_TRUE(wait_peer(*chat_a, wb, true, &push)) << a.proc.log() << b.proc.log();
  EXPECT_EQ(bytes_at(push, "peer.luid"), a.uid);
  EXPECT_EQ(bytes_at(push, "peer.ruid"), b.uid);
  EXPECT_EQ(bytes_at(push, "peer.rhid"), b.host_id);
  EXPECT_EQ(text_at(push, "peer.protocol"), "chat");
  // A's app seeing B's does not show the reverse, so both sides are awaited before payloads are
  // sent.
  ASSERT_TRUE(wait_peer(*chat_b, wa, true)) << b.proc.log();

  std::string peers = diag(a.admin->call("app.peers", cb::array({cb::blob(wa)})));
  EXPECT_TRUE(mentions(peers, b.uid) && mentions(peers, b.host_id)) << peers;
  std::string apps = diag(a.admin->call(
      "connection.apps",
      cb::array({cb::map({{"luid", cb::blob(a.uid)}, {"ruid", cb::blob(b.uid)}, {"rhid", cb::blob(b.host_id)}})})));
  EXPECT_TRUE(mentions(apps, wb)) << apps;
  EXPECT_NE(apps.find("\"protocols\": [\"chat\"]"), std::string::npos) << apps;

  // Payloads cross both ways intact; the receiver sees its own identity as luid.
  bytes payload(12000);
  // The product is cut to a byte: index 37 gives 259, stored as 3. The pattern repeats only every
  // 256 bytes, so most shifted or lost pieces would break the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  bytes sent = chat_a->call("peer.send", cb::array({peer_of(a.uid, b, wb), cb::blob(payload)}));
  EXPECT_EQ(diag(sent).find("\"err\""), std::string::npos) << diag(sent);
  auto frame = wait_frame(*chat_b);
  ASSERT_TRUE(frame) << b.proc.log();
  EXPECT_EQ(bytes_at(*frame, "data"), payload) << diag(*frame).substr(0, 400);
  EXPECT_EQ(bytes_at(*frame, "peer.rsid"), wa);
  EXPECT_EQ(bytes_at(*frame, "peer.luid"), b.uid);
  EXPECT_EQ(bytes_at(*frame, "peer.ruid"), a.uid);
  chat_b->call("peer.send", cb::array({peer_of(b.uid, a, wa), cb::blob(bytes{1, 2, 3})}));
  frame = wait_frame(*chat_a);
  ASSERT_TRUE(frame);
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(bytes_at(*frame, "data"), (bytes{1, 2, 3}));

  // The far app leaving is seen as offline.
  chat_b.reset();
  ASSERT_TRUE(wait_peer(*chat_a, wb, false)) << a.proc.log();

  // A core killed takes all its services offline at once.
  bytes wb2;
  auto chat_b2 = b.app("chat-b2", "chat", b.uid, &wb2);
  // The app must be seen online first, or the offline push awaited below might never be due.
  ASSERT_TRUE(wait_peer(*chat_a, wb2, true));
  // chat_b2 is still held here, so its going offline comes from the core stopping and not from the
  // app leaving.
  b.proc.stop();
  ASSERT_TRUE(wait_peer(*chat_a, wb2, false)) << a.proc.log();
  // Sent only after A has reported the peer offline, so the answer reflects a peer already known
  // to be gone.
  EXPECT_NE(diag(chat_a->call("peer.send", cb::array({peer_of(a.uid, b, wb2), cb::blob(bytes{1})}))).find("311"),
            std::string::npos);
}

}  // namespace
}  // namespace velk_test
