// A core on a LAN of its own (namespaces this test makes) lists its LAN
// address in its own host entry and changes only that one: an address an
// app lists beside it with identity.update outlives the 5-second refresh,
// and the next run, with broadcasts off (-b), drops the core's address and
// keeps the app's.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "lan_pair.h"

namespace velk_test {
namespace {

using list = std::vector<std::string>;

// The transports of the core's own host entry, as identity.get shows them.
list own_transports(node& n) {
  bytes got = n.admin->call("identity.get", cb::array({cb::blob(n.uid)}));
  for (int k = 0; k < 16; ++k) {
    const std::string at = "data.hosts." + std::to_string(k);
    if (bytes_at(got, (at + ".hostId").c_str()) != n.host_id) continue;
    list out;
    for (int t = 0; t < 4; ++t) {
      std::string url = text_at(got, (at + ".transports." + std::to_string(t)).c_str());
      if (!url.empty()) out.push_back(url);
    }
    return out;
  }
  return {};
}

TEST(OwnAddressNetns, AnAppsAddressOutlivesTheRefreshAndMinusBDropsOnlyTheCoresOwn) {
  lan_pair lan;
  if (!lan.ready()) GTEST_SKIP() << lan.why();
  node a;
  a.proc.netns = lan.ns(0);
  a.proc.broadcast = true;
  a.start(1);
  ASSERT_NE(a.admin, nullptr) << a.proc.log();
  a.make_identity("Ada");
  const std::string core_url = "velk://" + lan.address(0) + ":" + std::to_string(a.port);
  const std::string app_url = "velk://" + lan.address(0) + ":4444";  // a port forwarded to this host, say
  ASSERT_TRUE(wait_until([&] { return own_transports(a) == list{core_url}; })) << a.proc.log();

  bytes host = cb::map({{"hostId", cb::blob(a.host_id)},
                        {"transports", cb::array({cb::text(core_url), cb::text(app_url)})}});
  bytes updated = a.admin->call("identity.update", cb::array({cb::blob(a.uid), cb::map({{"hosts", cb::array({host})}})}));
  ASSERT_EQ(diag(updated).find("\"err\""), std::string::npos) << diag(updated);
  // More than one refresh later.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_EQ(own_transports(a), (list{core_url, app_url})) << a.proc.log();

  a.proc.broadcast = false;
  a.restart();
  ASSERT_NE(a.admin, nullptr) << a.proc.log();
  EXPECT_EQ(own_transports(a), list{app_url}) << a.proc.log();
}

}  // namespace
}  // namespace velk_test
