// A device that joins an identity through the test relay registers the
// joined identity with that relay, so a contact of the identity reaches the
// new device by its host id through the relay alone.
#include <gtest/gtest.h>

#include "cbor_diag.h"
#include "relay_cores.h"

namespace velk_test {
namespace {

// relay.list's entry for uid once it reads "connected"; the whole list else.
std::string wait_relay_state(app_client& admin, const bytes& uid, const std::string& state) {
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    bytes list = admin.call("relay.list");
    text = diag(list);
    for (int k = 0; k < 8; ++k) {
      std::string at = "data." + std::to_string(k);
      if (bytes_at(list, (at + ".uid").c_str()) == uid && text_at(list, (at + ".state").c_str()) == state) return state;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return text;
}

bool wait_log(const relay_core& core, const std::string& line) { return core.wait_for_log(line); }

TEST(RelayJoin, JoinedIdentityIsRegisteredWithTheRelayAndReachableThroughIt) {
  test_relay relay;
  ASSERT_TRUE(relay.ready()) << relay.log();
  std::string via = "relay://" + relay.endpoint();
  relay_device owner, joiner, friend_;
  ASSERT_TRUE(owner.start(relay.endpoint(), "Bob", 11)) << owner.core->log();
  ASSERT_TRUE(joiner.start(relay.endpoint(), "new device", 12)) << joiner.core->log();
  ASSERT_TRUE(friend_.start(relay.endpoint(), "Cy", 13)) << friend_.core->log();
  const bytes temporary = joiner.uid;

  // The new device joins Bob, knowing only the owner's relay transport.
  std::string code = text_at(owner.admin->call("identity.join.enable", cb::array({cb::blob(owner.uid)})), "data.code");
  ASSERT_EQ(code.size(), 6u);
  bytes invitation =
      cb::blob(cb::map({{"data", cb::blob(identity_doc(owner.uid, "Bob", {owner.pubkey}, owner.host_id, via))}}));
  bytes meta = cb::blob(cb::map({{"type", cb::text("join-identity")}, {"code", cb::text(code)}}));
  joiner.admin->call("identity.contact.request.send", cb::array({cb::blob(temporary), invitation, meta}));
  std::string requests;
  for (int i = 0; i < 2400 && requests.find("\"kind\": \"join\"") == std::string::npos; ++i) {
    requests = diag(owner.admin->call("identity.contact.request.list"));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_NE(requests.find("\"kind\": \"join\""), std::string::npos)
      << requests << joiner.core->log() << owner.core->log();
  owner.admin->call("identity.contact.request.accept", cb::array({cb::blob(owner.uid), cb::blob(temporary)}));
  ASSERT_TRUE(wait_log(*joiner.core, "join-identity: Now acting as 'Bob'")) << joiner.core->log();

  // The joiner's relay clients now serve Bob; the temporary registration ended.
  EXPECT_EQ(wait_relay_state(*joiner.admin, owner.uid, "connected"), "connected") << joiner.core->log();
  bytes list = joiner.admin->call("relay.list");
  for (int k = 0; k < 8; ++k) {
    std::string at = "data." + std::to_string(k);
    if (bytes_at(list, (at + ".uid").c_str()) == temporary) {
      EXPECT_NE(text_at(list, (at + ".state").c_str()), "connected") << diag(list);
    }
  }
  std::string exported = diag(joiner.admin->call("identity.export", cb::array({cb::blob(owner.uid)})));
  size_t first = exported.find(via);
  ASSERT_NE(first, std::string::npos) << exported;
  EXPECT_EQ(exported.find(via, first + 1), std::string::npos) << exported;

  // Cy and Bob are contacts; Cy knows Bob's two signers and only the
  // joiner's host of Bob, at the relay. The relay routes by (Bob, joiner's
  // host id) to the new device.
  friend_.admin->call("identity.contact.import",
                      cb::array({cb::blob(identity_doc(owner.uid, "Bob", {owner.pubkey, joiner.pubkey},
                                                       joiner.host_id, via))}));
  friend_.admin->call("identity.contact.add", cb::array({cb::blob(friend_.uid), cb::blob(owner.uid)}));
  joiner.admin->call(
      "identity.contact.import",
      cb::array({cb::blob(identity_doc(friend_.uid, "Cy", {friend_.pubkey}, friend_.host_id, via))}));
  joiner.admin->call("identity.contact.add", cb::array({cb::blob(owner.uid), cb::blob(friend_.uid)}));
  friend_.admin->call("connection.connect", cb::array({cb::blob(friend_.uid), cb::blob(owner.uid)}));
  bytes links;
  for (int i = 0; i < 600; ++i) {
    links = friend_.admin->call("connection.list");
    if (text_at(links, "data.0.protocolState") == "velk_running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(text_at(links, "data.0.protocolState"), "velk_running")
      << diag(links) << friend_.core->log() << joiner.core->log() << relay.log();
  EXPECT_EQ(bytes_at(links, "data.0.ruid"), owner.uid);
  EXPECT_EQ(bytes_at(links, "data.0.rhid"), joiner.host_id);
  EXPECT_NE(diag(links).find("\"relay\": true"), std::string::npos) << diag(links);
}

}  // namespace
}  // namespace velk_test
