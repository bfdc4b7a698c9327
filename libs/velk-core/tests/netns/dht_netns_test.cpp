// Eight real cores, each in a network namespace of its own on 10.77.0.0/24
// (one bridge in a ninth namespace joins them): all reach "ready" from one
// bootstrap core, a core's presence is published, and a core that knows it
// only as a contact without any host finds its record through the DHT.
// Needs the right to create namespaces; skipped with a message without it.
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "e2e/e2e_fixture.h"
#include "velk/core/dht/presence.h"

namespace velk_test {
namespace {

constexpr int kCores = 8;
constexpr const char* kDhtPort = "6881";

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The namespaces and their wiring; all removed again at the end.
struct namespaces {
  std::string prefix = "velkdht" + std::to_string(getpid());
  bool made = false;
  std::string hub() const { return prefix + "h"; }
  std::string core(int i) const { return prefix + "c" + std::to_string(i); }
  static std::string address(int i) { return "10.77.0." + std::to_string(i + 1); }

  bool make() {
    made = true;
    if (!run("ip netns add " + hub())) return false;
    if (!run("ip -n " + hub() + " link add br0 type bridge") || !run("ip -n " + hub() + " link set br0 up")) {
      return false;
    }
    for (int i = 0; i < kCores; ++i) {
      const std::string ns = core(i), port = "p" + std::to_string(i);
      if (!run("ip netns add " + ns) ||
          !run("ip -n " + ns + " link add eth0 type veth peer name " + port + " netns " + hub()) ||
          !run("ip -n " + hub() + " link set " + port + " master br0 up") ||
          !run("ip -n " + ns + " addr add " + address(i) + "/24 dev eth0") ||
          !run("ip -n " + ns + " link set eth0 up") || !run("ip -n " + ns + " link set lo up")) {
        return false;
      }
    }
    return true;
  }
  ~namespaces() {
    if (!made) return;
    for (int i = 0; i < kCores; ++i) run("ip netns del " + core(i));
    run("ip netns del " + hub());
  }
};

bool has_target(const bytes& list, const velk_dht_id& key) {
  return mentions(diag(list), bytes(key.begin(), key.end()));
}

TEST(DhtNetns, EightCoresGetReadyAndOneFindsAnotherThroughTheDht) {
  namespaces net;
  if (geteuid() != 0 || !net.make()) GTEST_SKIP() << "cannot create network namespaces (needs root and ip netns)";

  const auto started = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<node>> cores;
  for (int i = 0; i < kCores; ++i) {
    auto n = std::make_unique<node>();
    n->proc.netns = net.core(i);
    n->extra = {"-d", kDhtPort};
    if (i > 0) n->extra.insert(n->extra.end(), {"-B", namespaces::address(0) + ":" + kDhtPort});
    n->start(static_cast<uint8_t>(40 + i));
    cores.push_back(std::move(n));
  }
  node& a = *cores[3];
  node& b = *cores[6];
  a.make_identity("Ann");
  b.make_identity("Bob");

  auto all_ready = [&] {
    for (auto& n : cores) {
      if (text_at(n->admin->call("dht.status"), "data.state") != "ready") return false;
    }
    return true;
  };
  ASSERT_TRUE(wait_until(all_ready, 150000)) << diag(cores[1]->admin->call("dht.status")) << cores[1]->proc.log();
  const double ready_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  RecordProperty("seconds_to_ready", std::to_string(ready_seconds));
  std::printf("All %d cores ready after %.1f s\n", kCores, ready_seconds);

  // Ann's presence lands on other cores.
  const velk_dht_id key = velk_presence_key([&] {
    velk_dht_id id;
    std::copy(a.uid.begin(), a.uid.end(), id.begin());
    return id;
  }());
  auto published = [&] {
    for (auto& n : cores) {
      if (n.get() != &a && has_target(n->admin->call("dht.mutable.list"), key)) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_until(published, 60000)) << a.proc.log();
  bytes list = a.admin->call("dht.status");
  EXPECT_GT(int_at(list, "data.goodNodes").value_or(0), 3) << diag(list);

  // Bob knows Ann only as a contact: no host entry, no LAN, no relay. His
  // next maintenance looks her up, and her record, checked against her
  // signer, reaches his core.
  bytes contact = cb::map({{"uid", cb::blob(a.uid)},
                           {"name", cb::text("Ann")},
                           {"signers", cb::array({cb::map({{"pubkey", cb::blob(a.pubkey)}})})},
                           {"hosts", cb::array({})}});
  b.admin->call("identity.contact.import", cb::array({cb::blob(contact)}));
  b.admin->call("identity.contact.add", cb::array({cb::blob(b.uid), cb::blob(a.uid)}));
  ASSERT_TRUE(b.proc.wait_for_log("DHT presence: record of a contact found, 1 host(s)", 150000)) << b.proc.log();
  EXPECT_TRUE(has_target(b.admin->call("dht.mutable.list"), key));

  bytes searched = b.admin->call("dht.search", cb::array({cb::blob(a.uid)}));
  EXPECT_NE(diag(searched).find("\"success\": true"), std::string::npos) << diag(searched);
}

}  // namespace
}  // namespace velk_test
