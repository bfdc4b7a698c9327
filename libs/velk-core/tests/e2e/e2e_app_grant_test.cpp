// An app granted an identity while a link of that identity's two devices is
// already up is announced to the far device at once, not at the next link.
#include "e2e_fixture.h"

namespace velk_test {
namespace {

bool wait_peer_online(app_client& app, const bytes& rsid) {
  for (int i = 0; i < 50; ++i) {
    auto frame = app.next_push(10000);
    if (!frame) return false;
    if (text_at(*frame, "type") == "peer" && bytes_at(*frame, "peer.rsid") == rsid &&
        diag(*frame).find("\"online\": true") != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(E2eAppGrant, AGrantOnALiveLinkAnnouncesTheAppToTheOtherDevice) {
  node a, b;
  a.start(21);
  b.start(22);
  b.make_identity("Bob");
  // A joins Bob's identity as a second device.
  const bytes temporary = a.create_identity("new device");
  const std::string code = text_at(b.admin->call("identity.join.enable", cb::array({cb::blob(b.uid)})), "data.code");
  a.admin->call("identity.contact.request.send",
                cb::array({cb::blob(temporary), b.invitation("Bob"),
                           cb::blob(cb::map({{"type", cb::text("join-identity")}, {"code", cb::text(code)}}))}));
  ASSERT_TRUE(a.wait_signal("contactRequest.pending")) << a.proc.log() << b.proc.log();
  b.admin->call("identity.contact.request.accept", cb::array({cb::blob(b.uid), cb::blob(temporary)}));
  ASSERT_TRUE(a.wait_signal("contactRequestAccepted")) << a.proc.log() << b.proc.log();

  // The link between the two devices is up: an app granted from the start
  // on B is seen by A's app.
  bytes wa, wb_early;
  auto chat_a = a.app("chat-a", "chat", b.uid, &wa);
  auto early = b.app("chat-early", "chat", b.uid, &wb_early);
  // Offline cores publish no address of their own: A is told B's.
  a.admin->call("identity.update",
                cb::array({cb::blob(b.uid),
                           cb::map({{"hosts", cb::array({cb::map({{"hostId", cb::blob(a.host_id)}}),
                                                         cb::map({{"hostId", cb::blob(b.host_id)},
                                                                  {"transports", cb::array({cb::text(
                                                                       "velk://127.0.0.1:" +
                                                                       std::to_string(b.port))})}})})}})}));
  a.admin->call("connection.connect", cb::array({cb::blob(b.uid), cb::blob(b.uid)}));
  ASSERT_TRUE(wait_peer_online(*chat_a, wb_early)) << a.proc.log() << b.proc.log();

  // An app that B approves now and grants the identity only afterwards.
  auto late = b.connect("chat-late");
  login_result r = late->login({"chat"}, false);
  b.admin->call("app.approve", cb::array({cb::blob(r.app_id)}));
  late->read_frame();
  late->read_frame();
  late->send_frame(cb::map({{"ready", cb::boolean(true)}}));
  b.admin->call("app.grantIdentity", cb::array({cb::blob(r.app_id), cb::blob(b.uid)}));
  EXPECT_TRUE(wait_peer_online(*chat_a, r.app_id)) << a.proc.log() << b.proc.log();
}

}  // namespace
}  // namespace velk_test
