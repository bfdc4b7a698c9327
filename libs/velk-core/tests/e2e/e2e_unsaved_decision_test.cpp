// A decision on a request is told, to the requester and to the app, only
// once all it changes is saved: one the identity file cannot take is
// answered with an error and the request still waits, across a restart.
#include <filesystem>
#include <fstream>

#include "certificates.h"
#include "e2e_fixture.h"
#include "request_result.h"
#include "test_peer.h"

namespace velk_test {
namespace {

TEST(UnsavedDecision, AnAcceptTheIdentityFileCannotTakeIsRefusedAndTheRequestWaits) {
  node b;
  b.start(97);
  b.make_identity("Bob");
  peer_keys laptop{98};
  genesis_made victor = genesis_of("Victor", laptop, 13);
  test_peer p(victor.uid, laptop, laptop);
  ASSERT_TRUE(p.handshake(b.port, b.uid, b.host_id, true)) << b.proc.log();
  const bytes cert =
      certificate(exported(victor.uid, "Victor", laptop), laptop, laptop, bytes{0xA0}, proof_of(victor.document));
  ASSERT_EQ(text_at(p.call("contactRequest", cb::array({cert}), 1).value_or(bytes{}), "data.status"), "pending")
      << b.proc.log();

  // A folder where the new identity file is written before it replaces
  // the old one: no write of the file can succeed.
  const std::filesystem::path blocker = b.proc.dir() / "velk_identity_db.cbor.tmp";
  std::filesystem::create_directory(blocker);
  std::ofstream(blocker / "held") << "x";
  const bytes pair = cb::array({cb::blob(b.uid), cb::blob(victor.uid)});
  bytes accepted = b.admin->call("identity.contact.request.accept", pair);
  EXPECT_TRUE(int_at(accepted, "data.code").has_value()) << diag(accepted) << b.proc.log();
  // A result would have gone out before the accept was answered, so before
  // the answer to this ping.
  EXPECT_TRUE(p.answers_ping()) << b.proc.log();
  EXPECT_FALSE(heard_request_result(p)) << b.proc.log();
  EXPECT_FALSE(mentions(b.contacts(b.uid), victor.uid)) << b.contacts(b.uid);
  EXPECT_NE(b.requests().find("\"status\": \"pending\""), std::string::npos) << b.requests();

  b.restart();
  EXPECT_FALSE(mentions(b.contacts(b.uid), victor.uid)) << b.contacts(b.uid);
  EXPECT_TRUE(mentions(b.requests(), victor.uid)) << b.requests();
  EXPECT_NE(b.requests().find("\"status\": \"pending\""), std::string::npos) << b.requests();

  // Once the file can be written the same decision is made.
  std::filesystem::remove_all(blocker);
  accepted = b.admin->call("identity.contact.request.accept", pair);
  EXPECT_NE(diag(accepted).find("true"), std::string::npos) << diag(accepted) << b.proc.log();
  EXPECT_TRUE(mentions(b.contacts(b.uid), victor.uid)) << b.contacts(b.uid);
  EXPECT_FALSE(mentions(b.requests(), victor.uid)) << b.requests();
}

}  // namespace
}  // namespace velk_test
