// An app that stops reading holds back only the link that feeds it: Bob's
// core stops reading Ann's link once the slow app's queue passes 1 MiB,
// while Cy's link, which feeds another app, keeps its traffic flowing.
#include "e2e_fixture.h"
#include "numbered_frames.h"

namespace velk_test {
namespace {

bytes exported(const node& n, const std::string& name) {
  return cb::map({{"uid", cb::blob(n.uid)},
                  {"name", cb::text(name)},
                  {"signers", cb::array({cb::map({{"pubkey", cb::blob(n.pubkey)}})})},
                  {"hosts", cb::array({cb::map({{"host_id", cb::blob(n.host_id)},
                                                {"transports", cb::array({cb::text(
                                                                   "velk://127.0.0.1:" + std::to_string(n.port))})}})})}});
}

bytes to_app(const node& from, const node& to, const bytes& rsid) {
  return cb::map({{"luid", cb::blob(from.uid)},
                  {"ruid", cb::blob(to.uid)},
                  {"rhid", cb::blob(to.host_id)},
                  {"rsid", cb::blob(rsid)},
                  {"protocol", cb::text("chat")}});
}

// Both know each other and `from` dials `to`; true once the link runs.
bool linked(node& from, node& to, const std::string& from_name, const std::string& to_name) {
  from.admin->call("identity.contact.import", cb::array({cb::blob(exported(to, to_name))}));
  from.admin->call("identity.contact.add", cb::array({cb::blob(from.uid), cb::blob(to.uid)}));
  to.admin->call("identity.contact.import", cb::array({cb::blob(exported(from, from_name))}));
  to.admin->call("identity.contact.add", cb::array({cb::blob(to.uid), cb::blob(from.uid)}));
  from.admin->call("connection.connect", cb::array({cb::blob(from.uid), cb::blob(to.uid)}));
  return wait_until([&] {
    return diag(from.admin->call("connection.list")).find("velk_running") != std::string::npos;
  });
}

bool sent(const bytes& reply) { return diag(reply).find("\"err\"") == std::string::npos; }

TEST(E2eSlowApp, OnlyTheLinkFeedingAStalledAppIsPaused) {
  node ann, bob, cy;
  ann.start(41);
  bob.start(42);
  cy.start(43);
  ann.make_identity("Ann");
  bob.make_identity("Bob");
  cy.make_identity("Cy");
  ASSERT_TRUE(linked(ann, bob, "Ann", "Bob")) << ann.proc.log() << bob.proc.log();
  ASSERT_TRUE(linked(cy, bob, "Cy", "Bob")) << cy.proc.log() << bob.proc.log();
  bytes w_ann, w_cy, w_slow, w_fast;
  auto sender_ann = ann.app("ann-chat", "chat", ann.uid, &w_ann);
  auto sender_cy = cy.app("cy-chat", "chat", cy.uid, &w_cy);
  auto slow = bob.app("slow", "chat", bob.uid, &w_slow);  // never read from here on
  auto fast = bob.app("fast", "chat", bob.uid, &w_fast);
  frame_collector collected(*fast);

  // Ann floods the slow app until her core cannot hand Bob's core more.
  const bytes chunk(15000, 0x5A);
  bytes reply;
  for (int i = 0; i < 4000 && sent(reply); ++i) {
    reply = sender_ann->call("peer.send", cb::array({to_app(ann, bob, w_slow), cb::blob(chunk)}));
  }
  ASSERT_NE(diag(reply).find("507"), std::string::npos) << diag(reply) << "\n" << bob.proc.log();

  // Cy's frames to the other app still arrive, all and in order.
  constexpr uint32_t kFrames = 200;
  for (uint32_t n = 0; n < kFrames; ++n) {
    bytes reply = sender_cy->call("peer.send", cb::array({to_app(cy, bob, w_fast), cb::blob(numbered(n))}));
    ASSERT_TRUE(sent(reply)) << diag(reply);
  }
  EXPECT_TRUE(collected.wait_for(kFrames)) << collected.received << " of " << kFrames << "\n" << bob.proc.log();
  EXPECT_TRUE(collected.in_order);
}

}  // namespace
}  // namespace velk_test
