// What the owner who sent a contact request hears of it: the request is
// listed as on its way until it is answered, and an answer that ends it
// without a contact names the request and says why, so the owner's page
// can show it where it showed the request.
#include "e2e_fixture.h"

namespace velk_test {
namespace {

std::string send_request(node& from, const bytes& invitation) {
  return diag(from.admin->call("identity.contact.request.send", cb::array({cb::blob(from.uid), invitation})));
}

std::string sent(node& n) { return diag(n.admin->call("identity.contact.request.sent")); }

TEST(E2eRequestEnds, OnItsWayUntilDeclinedAndTheDeclineNamesIt) {
  node a, b;
  a.start(31);
  b.start(32);
  a.make_identity("Ann");
  b.make_identity("Bob");
  EXPECT_NE(sent(a).find("\"data\": []"), std::string::npos) << sent(a);

  ASSERT_NE(send_request(a, b.invitation("Bob")).find("true"), std::string::npos);
  ASSERT_TRUE(a.wait_signal("contactRequest.pending")) << a.proc.log() << b.proc.log();
  bytes listed = a.admin->call("identity.contact.request.sent");
  EXPECT_EQ(bytes_at(listed, "data.0.luid"), a.uid) << diag(listed);
  EXPECT_EQ(bytes_at(listed, "data.0.ruid"), b.uid) << diag(listed);
  EXPECT_EQ(text_at(listed, "data.0.name"), "Bob");
  EXPECT_EQ(text_at(listed, "data.0.kind"), "contact");
  EXPECT_TRUE(bytes_at(listed, "data.1.ruid").empty()) << diag(listed);
  // What a peer sent this core is not among what it sent.
  EXPECT_NE(sent(b).find("\"data\": []"), std::string::npos) << sent(b);

  b.admin->call("identity.contact.request.decline", cb::array({cb::blob(b.uid), cb::blob(a.uid)}));
  auto declined = a.next_signal("contactRequest.declined");
  ASSERT_TRUE(declined) << a.proc.log() << b.proc.log();
  EXPECT_EQ(bytes_at(*declined, "data.1.luid"), a.uid) << diag(*declined);
  EXPECT_EQ(bytes_at(*declined, "data.1.ruid"), b.uid);
  EXPECT_EQ(text_at(*declined, "data.1.name"), "Bob");
  EXPECT_NE(sent(a).find("\"data\": []"), std::string::npos) << sent(a);

  // Asked again, the 460 that answers now names the request as well.
  send_request(a, b.invitation("Bob"));
  auto again = a.next_signal("contactRequest.declined");
  ASSERT_TRUE(again) << a.proc.log();
  EXPECT_EQ(int_at(*again, "data.1.code"), 460) << diag(*again);
  EXPECT_EQ(text_at(*again, "data.1.name"), "Bob");
}

// Bob's core holds Ann's uid with a key that is not the one asking (the
// key of another device of Ann's, say): it refuses, and Ann's owner hears
// Bob's core's own words with the request they end.
TEST(E2eRequestEnds, ARefusalCarriesTheRequestAndThePeersWords) {
  node a, b;
  a.start(33);
  b.start(34);
  a.make_identity("Ann");
  b.make_identity("Bob");
  bytes other_device = cb::map({{"uid", cb::blob(a.uid)},
                                {"name", cb::text("Ann")},
                                {"signers", cb::array({cb::map({{"pubkey", cb::blob(bytes(32, 0x5A))}})})}});
  b.admin->call("identity.contact.import", cb::array({cb::blob(other_device)}));

  send_request(a, b.invitation("Bob"));
  auto refused = a.next_signal("contactRequest.rejected");
  ASSERT_TRUE(refused) << a.proc.log() << b.proc.log();
  EXPECT_EQ(bytes_at(*refused, "data.1.luid"), a.uid) << diag(*refused);
  EXPECT_EQ(bytes_at(*refused, "data.1.ruid"), b.uid);
  EXPECT_EQ(text_at(*refused, "data.1.name"), "Bob");
  EXPECT_EQ(int_at(*refused, "data.1.code"), 403);
  EXPECT_EQ(text_at(*refused, "data.1.msg"), "Identity known with other signers") << b.proc.log();
  // Refused by the peer, not by this core: no reason of this core's own.
  EXPECT_EQ(text_at(*refused, "data.1.reason"), "");
  EXPECT_NE(sent(a).find("\"data\": []"), std::string::npos) << sent(a);
}

}  // namespace
}  // namespace velk_test
