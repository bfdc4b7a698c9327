// Two cores that can reach each other only through the test relay: both
// register, publish relay:// in their own host entries, and a contact dialled
// at its relay:// transport is linked through the relay on both sides.
#include <gtest/gtest.h>

#include "cbor_diag.h"
#include "relay_cores.h"

namespace velk_test {
namespace {

// relay.list once its first client is connected, else the last answer.
bytes wait_connected(app_client& admin) {
  bytes list;
  for (int i = 0; i < 250; ++i) {
    list = admin.call("relay.list");
    if (text_at(list, "data.0.state") == "connected") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return list;
}

bytes wait_for_link(app_client& admin) {
  bytes list;
  for (int i = 0; i < 400; ++i) {
    list = admin.call("connection.list");
    if (text_at(list, "data.0.protocolState") == "velk_running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return list;
}

TEST(RelayLink, TwoCoresLinkThroughTheRelayAloneThenADirectLinkReplacesIt) {
  test_relay relay;
  ASSERT_TRUE(relay.ready()) << relay.log();
  relay_device a, b;
  ASSERT_TRUE(a.start(relay.endpoint(), "Ada", 1)) << a.core->log();
  ASSERT_TRUE(b.start(relay.endpoint(), "Bo", 2)) << b.core->log();

  for (relay_device* s : {&a, &b}) {
    bytes list = wait_connected(*s->admin);
    ASSERT_EQ(text_at(list, "data.0.state"), "connected") << diag(list) << s->core->log();
    EXPECT_EQ(text_at(list, "data.0.host"), relay.endpoint());
    EXPECT_EQ(bytes_at(list, "data.0.uid"), s->uid);
    EXPECT_EQ(bytes_at(list, "data.0.sessionId").size(), 10u);
    EXPECT_TRUE(bytes_at(list, "data.1.uid").empty()) << "only the configured relay: " << diag(list);
    // The own host entry lists the relay once.
    bytes exported = s->admin->call("identity.export", cb::array({cb::blob(s->uid)}));
    std::string text = diag(exported);
    std::string url = "relay://" + relay.endpoint();
    size_t first = text.find(url);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(url, first + 1), std::string::npos) << text;
  }

  std::string via = "relay://" + relay.endpoint();
  b.admin->call("identity.contact.import", cb::array({cb::blob(identity_doc(a.uid, "Ada", {a.pubkey}, a.host_id, via))}));
  b.admin->call("identity.contact.add", cb::array({cb::blob(b.uid), cb::blob(a.uid)}));
  a.admin->call("identity.contact.import", cb::array({cb::blob(identity_doc(b.uid, "Bo", {b.pubkey}, b.host_id, via))}));
  a.admin->call("identity.contact.add", cb::array({cb::blob(a.uid), cb::blob(b.uid)}));
  b.admin->call("connection.connect", cb::array({cb::blob(b.uid), cb::blob(a.uid)}));

  bytes at_b = wait_for_link(*b.admin);
  bytes at_a = wait_for_link(*a.admin);
  ASSERT_EQ(text_at(at_b, "data.0.protocolState"), "velk_running") << diag(at_b) << b.core->log() << relay.log();
  ASSERT_EQ(text_at(at_a, "data.0.protocolState"), "velk_running") << diag(at_a) << a.core->log();
  EXPECT_EQ(bytes_at(at_b, "data.0.ruid"), a.uid);
  EXPECT_EQ(bytes_at(at_a, "data.0.ruid"), b.uid);
  EXPECT_EQ(bytes_at(at_b, "data.0.rhid"), a.host_id);
  EXPECT_EQ(bytes_at(at_a, "data.0.rhid"), b.host_id);
  EXPECT_NE(diag(at_b).find("\"relay\": true"), std::string::npos) << diag(at_b);
  EXPECT_NE(diag(at_a).find("\"relay\": true"), std::string::npos) << diag(at_a);
  // Both ends name the relay as the remote address.
  EXPECT_EQ(text_at(at_b, "data.0.remoteAddress"), relay.endpoint());
  EXPECT_EQ(text_at(at_a, "data.0.remoteAddress"), relay.endpoint());

  // B learns a direct address of A: the direct link replaces the relayed one
  // on both sides (the duplicate rule leaves one).
  auto port = int_at(a.admin->call("host.get"), "data.port");
  ASSERT_TRUE(port.has_value());
  std::string direct = "velk://127.0.0.1:" + std::to_string(*port);
  bytes hosts = cb::array({cb::map({{"hostId", cb::blob(a.host_id)},
                                    {"transports", cb::array({cb::text(direct), cb::text(via)})}})});
  b.admin->call("identity.update", cb::array({cb::blob(a.uid), cb::map({{"hosts", hosts}})}));
  b.admin->call("connection.connect", cb::array({cb::blob(b.uid), cb::blob(a.uid)}));
  for (relay_device* s : {&b, &a}) {
    bytes list;
    for (int i = 0; i < 400; ++i) {
      list = s->admin->call("connection.list");
      std::string text = diag(list);
      if (text.find("\"relay\": false") != std::string::npos && text.find("\"relay\": true") == std::string::npos &&
          bytes_at(list, "data.1.ruid").empty()) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(text_at(list, "data.0.protocolState"), "velk_running") << diag(list);
    EXPECT_NE(diag(list).find("\"relay\": false"), std::string::npos) << diag(list) << s->core->log();
    EXPECT_TRUE(bytes_at(list, "data.1.ruid").empty()) << diag(list);
  }
}

}  // namespace
}  // namespace velk_test
