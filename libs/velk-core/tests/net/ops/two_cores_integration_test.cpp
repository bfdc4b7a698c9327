// Two core processes on loopback: one dials the other's node port through
// connection.connect, and both list the finished link.
#include <chrono>
#include <thread>

#include "app/app_fixture.h"

namespace velk_test {
namespace {

// Links two core processes over loopback and follows the link from dial to disconnect. A side
// holds one core's admin app with the host id, uid and public key that the other core needs to
// know it as a contact. set_up fills a side through the admin's calls, contact_doc turns it into
// the document the other core imports, and wait_for_link polls until the link runs. Contacts must
// be in place on both cores before the dial.
struct side {
  std::unique_ptr<app_client> admin;
  bytes host_id;
  bytes uid;
  bytes pubkey;
};

// The return type is void because ASSERT macros need it; a failed one leaves only this function,
// and the calling test goes on.
void set_up(side* s, std::unique_ptr<app_client> client, const std::string& name) {
  s->admin = std::move(client);
  login_result r = s->admin->login({"velk"}, true);
  ASSERT_EQ(r.status, "approved");
  s->host_id = r.core_key;
  s->uid = bytes_at(s->admin->call("identity.create", cb::array({cb::text(name)})), "data.uid");
  s->pubkey = bytes_at(s->admin->call("identity.export", cb::array({cb::blob(s->uid)})), "data.signers.0.pubkey");
  ASSERT_EQ(s->pubkey.size(), 32u);
}

// An empty transport gives a contact without hosts, so a core importing it knows who the peer is
// but has no address to dial.
bytes contact_doc(const side& s, const std::string& name, const std::string& transport) {
  bytes hosts = transport.empty() ? cb::array({})
                                  : cb::array({cb::map({{"host_id", cb::blob(s.host_id)},
                                                        {"transports", cb::array({cb::text(transport)})}})});
  return cb::map({{"uid", cb::blob(s.uid)},
                  {"name", cb::text(name)},
                  {"signers", cb::array({cb::map({{"pubkey", cb::blob(s.pubkey)}})})},
                  {"hosts", hosts}});
}

// The connection.list reply once it shows a running link, else the last one.
bytes wait_for_link(app_client& admin) {
  bytes list;
  // Up to 250 tries with 20 ms sleeps, about 5 seconds plus the calls. On a timeout the last list
  // is still returned, so the caller's assertion can print it.
  for (int i = 0; i < 250; ++i) {
    list = admin.call("connection.list");
    if (text_at(list, "data.0.protocolState") == "velk_running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return list;
}

class TwoCores : public unix_core {};

TEST_F(TwoCores, DialledContactIsListedOnBothSides) {
  // The dialled core: a second one like the fixture's, its port chosen by
  // the system.
  core_process listener;
  const std::string listener_socket = (listener.dir() / "s.sock").string();
  listener.start({"-t", "unix:" + listener_socket});
  // The log line shows that the app socket is up, so the connect below does not run ahead of the
  // core's start.
  ASSERT_TRUE(listener.wait_for_log("App transport: unix:")) << listener.log();
  int port = listener.node_port();
  ASSERT_GT(port, 0) << listener.log();

  side server;
  side client;
  int fd = app_client::connect_unix(listener_socket);
  ASSERT_GE(fd, 0);
  set_up(&server, std::make_unique<app_client>(fd, fd, "dashboard", bytes(32, 7)), "Sam");
  set_up(&client, connect("dashboard", bytes(32, 8)), "Cleo");

  std::string transport = "velk://127.0.0.1:" + std::to_string(port);
  client.admin->call("identity.contact.import", cb::array({cb::blob(contact_doc(server, "Sam", transport))}));
  client.admin->call("identity.contact.add", cb::array({cb::blob(client.uid), cb::blob(server.uid)}));
  // The server's contact for Cleo has no transport, so only the client can dial, which the
  // outgoing flags below rely on.
  server.admin->call("identity.contact.import", cb::array({cb::blob(contact_doc(client, "Cleo", ""))}));
  server.admin->call("identity.contact.add", cb::array({cb::blob(server.uid), cb::blob(client.uid)}));

  bytes dialled = client.admin->call("connection.connect", cb::array({cb::blob(client.uid), cb::blob(server.uid)}));
  // One host with one transport makes one attempt.
  EXPECT_EQ(int_at(dialled, "data.attempts"), 1) << diag(dialled);
  // A maintenance pass while the link exists dials nothing more.
  EXPECT_NE(diag(client.admin->call("connection.check")).find("true"), std::string::npos);

  bytes at_client = wait_for_link(*client.admin);
  bytes at_server = wait_for_link(*server.admin);
  ASSERT_EQ(text_at(at_client, "data.0.protocolState"), "velk_running") << diag(at_client) << core.log();
  ASSERT_EQ(text_at(at_server, "data.0.protocolState"), "velk_running") << diag(at_server) << listener.log();
  // An empty ruid at index 1 shows that there is no second link.
  EXPECT_TRUE(bytes_at(at_client, "data.1.ruid").empty()) << diag(at_client);
  EXPECT_EQ(bytes_at(at_client, "data.0.rhid"), server.host_id);
  EXPECT_EQ(bytes_at(at_server, "data.0.rhid"), client.host_id);
  EXPECT_EQ(bytes_at(at_client, "data.0.ruid"), server.uid);
  EXPECT_EQ(bytes_at(at_server, "data.0.ruid"), client.uid);
  EXPECT_EQ(text_at(at_client, "data.0.remoteAddress"), transport.substr(7));
  EXPECT_NE(diag(at_client).find("\"outgoing\": true"), std::string::npos) << diag(at_client);
  EXPECT_NE(diag(at_server).find("\"outgoing\": false"), std::string::npos) << diag(at_server);

  // Disconnecting one end ends the link at the other.
  EXPECT_NE(diag(client.admin->call("connection.disconnect", cb::array({cb::uint(0)}))).find("true"),
            std::string::npos);
  bytes after;
  // The server learns of the disconnect through its own socket, some time after the client's
  // reply, so its list is polled until empty.
  for (int i = 0; i < 250; ++i) {
    after = server.admin->call("connection.list");
    if (diag(after).find("\"data\": []") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(diag(after).find("\"data\": []"), std::string::npos) << diag(after);
}

}  // namespace
}  // namespace velk_test
