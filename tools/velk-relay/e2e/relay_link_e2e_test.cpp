// Two cores that can reach each other only through the test relay: both
// register, publish relay:// in their own host entries, and a contact dialled
// at its relay:// transport is linked through the relay on both sides.
#include <gtest/gtest.h>

#include "cbor_diag.h"
#include "relay_cores.h"

namespace velk_test {
namespace {

std::string diag(const bytes& b) { return cbor_diag::of(b); }

struct side {
  std::unique_ptr<relay_core> core;
  std::unique_ptr<app_client> admin;
  bytes host_id, uid, pubkey;
};

void set_up(side* s, const std::string& relay, const std::string& name, uint8_t seed) {
  s->core = std::make_unique<relay_core>(relay);
  s->admin = s->core->admin("dashboard", seed);
  ASSERT_NE(s->admin, nullptr) << s->core->log();
  s->host_id = bytes_at(s->admin->call("host.get"), "data.hid");
  s->uid = bytes_at(s->admin->call("identity.create", cb::array({cb::text(name)})), "data.uid");
  s->pubkey = bytes_at(s->admin->call("identity.export", cb::array({cb::blob(s->uid)})), "data.signers.0.pubkey");
  ASSERT_EQ(s->pubkey.size(), 32u);
}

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

bytes contact_doc(const side& s, const std::string& name, const std::string& transport) {
  return cb::map({{"uid", cb::blob(s.uid)},
                  {"name", cb::text(name)},
                  {"signers", cb::array({cb::map({{"pubkey", cb::blob(s.pubkey)}})})},
                  {"hosts", cb::array({cb::map({{"host_id", cb::blob(s.host_id)},
                                                 {"transports", cb::array({cb::text(transport)})}})})}});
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
  side a, b;
  set_up(&a, relay.endpoint(), "Ada", 1);
  set_up(&b, relay.endpoint(), "Bo", 2);

  for (side* s : {&a, &b}) {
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
  b.admin->call("identity.contact.import", cb::array({cb::blob(contact_doc(a, "Ada", via))}));
  b.admin->call("identity.contact.add", cb::array({cb::blob(b.uid), cb::blob(a.uid)}));
  a.admin->call("identity.contact.import", cb::array({cb::blob(contact_doc(b, "Bo", via))}));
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
  for (side* s : {&b, &a}) {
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
