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
  ASSERT_NO_FATAL_FAILURE(join_as_second_device(a, b, "Bob"));

  // The link between the two devices is up: an app granted from the start
  // on B is seen by A's app.
  bytes wa, wb_early;
  auto chat_a = a.app("chat-a", "chat", b.uid, &wa);
  auto early = b.app("chat-early", "chat", b.uid, &wb_early);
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
