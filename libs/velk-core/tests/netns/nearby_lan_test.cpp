// Two cores on one veth LAN inside namespaces this test makes: they hear each
// other's announcements, contacts connect at once over TCP, and
// nearby.contactRequest starts a link to a heard core.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <tuple>

#include "e2e/e2e_fixture.h"
#include "lan_pair.h"

namespace velk_test {
namespace {

using clock_type = std::chrono::steady_clock;

// A core inside one side of the LAN with local discovery on (no -l, no -b)
// and nothing outside (-n); its app socket lies in the shared filesystem.
void start_on_lan(node& n, const lan_pair& lan, int side, const std::string& name, uint8_t seed) {
  n.proc.netns = lan.ns(side);
  n.proc.broadcast = true;
  n.proc.nearby_listen = true;
  n.start(seed);
  ASSERT_NE(n.admin, nullptr) << n.proc.log();
  n.make_identity(name);
  ASSERT_EQ(n.uid.size(), 32u) << n.proc.log();
}

bytes contact_doc(const node& c, const std::string& name) {
  return cb::map({{"uid", cb::blob(c.uid)},
                  {"name", cb::text(name)},
                  {"signers", cb::array({cb::map({{"pubkey", cb::blob(c.pubkey)}})})}});
}

// Polls `op` until `done(reply)` or the deadline; the last reply.
template <typename Done>
bytes poll_until(app_client& admin, const char* op, Done done, std::chrono::milliseconds limit) {
  auto end = clock_type::now() + limit;
  bytes reply;
  do {
    reply = admin.call(op);
    if (done(reply)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (clock_type::now() < end);
  return reply;
}

TEST(NearbyLan, CoresHearEachOtherAndContactsConnectAtOnce) {
  lan_pair lan;
  if (!lan.ready()) GTEST_SKIP() << lan.why();
  node a, b;
  ASSERT_NO_FATAL_FAILURE(start_on_lan(a, lan, 0, "Ada", 1));
  ASSERT_NO_FATAL_FAILURE(start_on_lan(b, lan, 1, "Bo", 2));

  // Each lists the other within 6 s (announced at creation and every 5 s).
  auto started = clock_type::now();
  for (auto [me, other, address] : {std::tuple{&a, &b, lan.address(1)}, std::tuple{&b, &a, lan.address(0)}}) {
    bytes list = poll_until(
        *me->admin, "nearby.list", [&](const bytes& r) { return bytes_at(r, "data.0.ruid") == other->uid; },
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::milliseconds(6000) -
                                                              (clock_type::now() - started)));
    ASSERT_EQ(bytes_at(list, "data.0.ruid"), other->uid) << diag(list) << me->proc.log();
    EXPECT_EQ(text_at(list, "data.0.type"), "local");
    EXPECT_EQ(bytes_at(list, "data.0.rhid"), other->host_id);
    EXPECT_EQ(bytes_at(list, "data.0.pubkey"), other->pubkey);
    EXPECT_EQ(text_at(list, "data.0.transports.0").rfind("velk://" + address + ":", 0), 0u) << diag(list);
    EXPECT_TRUE(bytes_at(list, "data.1.ruid").empty()) << "own announcements are not listed: " << diag(list);
  }

  // A contact request to a heard core starts a link to it.
  bytes asked = a.admin->call("nearby.contactRequest", cb::array({cb::blob(a.uid), cb::blob(b.uid), cb::blob(b.host_id)}));
  EXPECT_EQ(diag(asked).find("\"data\": true") != std::string::npos, true) << diag(asked);
  bytes missing = a.admin->call("nearby.contactRequest", cb::array({cb::blob(a.uid), cb::blob(a.uid), cb::blob(b.host_id)}));
  EXPECT_NE(diag(missing).find("Nearby entry not found."), std::string::npos) << diag(missing);
  bytes pool = a.admin->call("connection.pool");
  EXPECT_EQ(bytes_at(pool, "data.0.ruid"), b.uid) << diag(pool);
  a.admin->call("connection.disconnectAll");

  // As contacts, the next announcement connects them over TCP at once.
  a.admin->call("identity.contact.import", cb::array({cb::blob(contact_doc(b, "Bo"))}));
  a.admin->call("identity.contact.add", cb::array({cb::blob(a.uid), cb::blob(b.uid)}));
  b.admin->call("identity.contact.import", cb::array({cb::blob(contact_doc(a, "Ada"))}));
  b.admin->call("identity.contact.add", cb::array({cb::blob(b.uid), cb::blob(a.uid)}));
  for (node* side : {&a, &b}) {
    bytes links = poll_until(
        *side->admin, "connection.list",
        [](const bytes& r) { return text_at(r, "data.0.protocolState") == "velk_running"; },
        std::chrono::milliseconds(8000));
    ASSERT_EQ(text_at(links, "data.0.protocolState"), "velk_running") << diag(links) << side->proc.log();
    EXPECT_NE(diag(links).find("\"relay\": false"), std::string::npos) << diag(links);
  }

  EXPECT_EQ(diag(a.admin->call("nearby.clear")).find("true") != std::string::npos, true);
  EXPECT_NE(diag(a.admin->call("nearby.list")).find("\"data\": []"), std::string::npos);
}

}  // namespace
}  // namespace velk_test
