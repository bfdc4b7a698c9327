// Through the test relay alone: a contact request and its acceptance, then
// app payloads both ways over the relayed link.
#include <gtest/gtest.h>

#include "cbor_diag.h"
#include "relay_cores.h"

namespace velk_test {
namespace {

// An approved app of protocol "chat" holding the identity, announced ready.
std::unique_ptr<app_client> chat_app(relay_device& s, const std::string& name, bytes* wsid) {
  int fd = app_client::connect_unix(s.core->socket_path());
  auto client = std::make_unique<app_client>(fd, fd, name);
  login_result r = client->login({"chat"}, false);
  s.admin->call("app.approve", cb::array({cb::blob(r.app_id)}));
  client->read_frame();  // approved
  client->read_frame();  // ready
  s.admin->call("app.grantIdentity", cb::array({cb::blob(r.app_id), cb::blob(s.uid)}));
  s.admin->call("app.setContacts", cb::array({cb::blob(r.app_id), cb::blob(s.uid), cb::map({{"mode", cb::text("all")}})}));
  client->send_frame(cb::map({{"ready", cb::boolean(true)}}));
  *wsid = r.app_id;
  return client;
}

std::optional<bytes> next_of_type(app_client& app, const std::string& type) {
  for (int i = 0; i < 50; ++i) {
    auto frame = app.next_push(10000);
    if (!frame) return std::nullopt;
    if (text_at(*frame, "type") == type) return frame;
  }
  return std::nullopt;
}

bytes peer_of(const bytes& luid, const relay_device& far, const bytes& rsid) {
  return cb::map({{"luid", cb::blob(luid)}, {"ruid", cb::blob(far.uid)}, {"rhid", cb::blob(far.host_id)},
                  {"rsid", cb::blob(rsid)}, {"protocol", cb::text("chat")}});
}

TEST(RelayLink, ContactRequestAndPayloadsThroughTheRelayAlone) {
  test_relay relay;
  ASSERT_TRUE(relay.ready()) << relay.log();
  relay_device a, b;
  ASSERT_TRUE(a.start(relay.endpoint(), "Ada", 5)) << a.core->log();
  ASSERT_TRUE(b.start(relay.endpoint(), "Bo", 6)) << b.core->log();
  std::string via = "relay://" + relay.endpoint();

  // A asks B, knowing only B's relay transport.
  bytes doc = identity_doc(b.uid, "Bo", {b.pubkey}, b.host_id, via);
  bytes invitation = cb::blob(cb::map({{"data", cb::blob(doc)}}));
  bytes sent = a.admin->call("identity.contact.request.send", cb::array({cb::blob(a.uid), invitation}));
  ASSERT_NE(diag(sent).find("true"), std::string::npos) << diag(sent);
  bytes listed;
  for (int i = 0; i < 400; ++i) {
    listed = b.admin->call("identity.contact.request.list");
    if (bytes_at(listed, "data.0.ruid") == a.uid || diag(listed).find("pending") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_NE(diag(listed).find("pending"), std::string::npos) << diag(listed) << a.core->log() << b.core->log();
  bytes accepted = b.admin->call("identity.contact.request.accept", cb::array({cb::blob(b.uid), cb::blob(a.uid)}));
  ASSERT_NE(diag(accepted).find("true"), std::string::npos) << diag(accepted);
  std::string contacts;
  for (int i = 0; i < 400; ++i) {
    contacts = diag(a.admin->call("identity.contact.list", cb::array({cb::blob(a.uid)})));
    if (contacts.find("Bo") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_NE(contacts.find("Bo"), std::string::npos) << contacts << a.core->log();

  // Apps on both cores exchange payloads over the relayed link.
  bytes wa, wb;
  auto chat_a = chat_app(a, "chat-a", &wa);
  auto chat_b = chat_app(b, "chat-b", &wb);
  a.admin->call("connection.connect", cb::array({cb::blob(a.uid), cb::blob(b.uid)}));
  ASSERT_TRUE(next_of_type(*chat_a, "peer")) << a.core->log() << b.core->log();
  bytes links = a.admin->call("connection.list");
  EXPECT_NE(diag(links).find("\"relay\": true"), std::string::npos) << diag(links);
  // 16,384 bytes would be answered 500 "Send failed": with its request
  // wrapping such a payload does not fit the 16,352-byte frame.
  bytes payload(12000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13);
  // The contact-request link and the new one may still be settling (the
  // duplicate rule closes one): a send to a closing link is retried.
  bytes r1;
  for (int i = 0; i < 100; ++i) {
    r1 = chat_a->call("peer.send", cb::array({peer_of(a.uid, b, wb), cb::blob(payload)}));
    if (diag(r1).find("\"err\"") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(diag(r1).find("\"err\""), std::string::npos) << diag(r1);
  auto at_b = next_of_type(*chat_b, "frame");
  ASSERT_TRUE(at_b) << b.core->log();
  EXPECT_EQ(bytes_at(*at_b, "data"), payload);
  chat_b->call("peer.send", cb::array({peer_of(b.uid, a, wa), cb::blob(bytes{4, 5, 6})}));
  auto at_a = next_of_type(*chat_a, "frame");
  ASSERT_TRUE(at_a) << a.core->log();
  EXPECT_EQ(bytes_at(*at_a, "data"), (bytes{4, 5, 6}));
}

}  // namespace
}  // namespace velk_test
