// Eight real cores, each in a network namespace of its own on 10.77.0.0/24
// (one bridge in a ninth namespace joins them, and the test relay listens
// there): all reach "ready" from one bootstrap core, a core's presence is
// published (again on dht.announce), and cores that know it only as a
// contact, without any host entry, find its record through the DHT and
// connect to it at the relay the record names; so does a core whose entry
// for it lists only an address that no longer answers.
// Needs the right to create namespaces; skipped with a message without it.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/e2e_fixture.h"
#include "star_network.h"
#include "velk/core/dht/presence.h"

namespace velk_test {
namespace {

constexpr int kCores = 8;
constexpr const char* kDhtPort = "6881";

constexpr const char* kDhtNet = "10.77.0.";
std::string relay_endpoint() { return std::string(kDhtNet) + "254:7000"; }

velk_dht_id presence_key_of(const bytes& uid) {
  velk_dht_id id;
  std::copy(uid.begin(), uid.end(), id.begin());
  return velk_presence_key(id);
}

// The highest sequence number of the items stored under `key` in a
// dht.mutable.list answer (a node keeps one per putter, its own copy of a
// record it found among them), and that item's blob length; 0 when the list
// holds none.
uint64_t seq_of(const bytes& list, const velk_dht_id& key, int64_t* blob_length = nullptr) {
  const bytes wanted(key.begin(), key.end());
  uint64_t best = 0;
  for (int k = 0; k < int_at(list, "data.count").value_or(0); ++k) {
    const std::string at = "data.items." + std::to_string(k);
    if (bytes_at(list, (at + ".target").c_str()) != wanted) continue;
    const auto seq = static_cast<uint64_t>(int_at(list, (at + ".seq").c_str()).value_or(0));
    if (seq <= best) continue;
    best = seq;
    if (blob_length) *blob_length = int_at(list, (at + ".blobLen").c_str()).value_or(0);
  }
  return best;
}

// Whether connection.list holds a running link to (ruid, rhid) whose remote
// end is the relay (or uTP, which a relayed link may be upgraded to).
bool linked_through_relay(const bytes& list, const bytes& ruid, const bytes& rhid) {
  for (int k = 0; k < 100; ++k) {
    const std::string at = "data." + std::to_string(k);
    const bytes peer = bytes_at(list, (at + ".ruid").c_str());
    if (peer.empty()) return false;
    if (peer != ruid || bytes_at(list, (at + ".rhid").c_str()) != rhid) continue;
    if (text_at(list, (at + ".protocolState").c_str()) != "velk_running") continue;
    if (text_at(list, (at + ".remoteAddress").c_str()) == relay_endpoint() ||
        text_at(list, (at + ".transport").c_str()) == "utp") {
      return true;
    }
  }
  return false;
}

// An identity as an invitation or a directory would give it, without hosts.
bytes without_hosts(const node& n, const std::string& name) {
  return cb::map({{"uid", cb::blob(n.uid)},
                  {"name", cb::text(name)},
                  {"signers", cb::array({cb::map({{"pubkey", cb::blob(n.pubkey)}})})},
                  {"hosts", cb::array({})}});
}

// The same with the core's host, at an address that once was its own.
bytes with_stale_host(const node& n, const std::string& name, const std::string& transport) {
  return cb::map({{"uid", cb::blob(n.uid)},
                  {"name", cb::text(name)},
                  {"signers", cb::array({cb::map({{"pubkey", cb::blob(n.pubkey)}})})},
                  {"hosts", cb::array({cb::map({{"host_id", cb::blob(n.host_id)},
                                                 {"transports", cb::array({cb::text(transport)})}})})}});
}

void import(node& at, const node& who, const std::string& name, bool as_contact, const bytes& doc = {}) {
  at.admin->call("identity.contact.import", cb::array({cb::blob(doc.empty() ? without_hosts(who, name) : doc)}));
  if (as_contact) at.admin->call("identity.contact.add", cb::array({cb::blob(at.uid), cb::blob(who.uid)}));
}

TEST(DhtNetns, EightCoresGetReadyAndContactsFindAndReachEachOtherThroughTheDht) {
  star_network net("velkdht", kDhtNet, kCores);
  if (!net.make()) GTEST_SKIP() << net.why();
  if (!std::filesystem::exists(namespace_relay::binary())) {
    GTEST_SKIP() << "the test relay is not built (" << namespace_relay::binary() << ")";
  }
  namespace_relay relay(net.hub(), relay_endpoint());
  ASSERT_TRUE(relay.ready()) << relay.log();

  // Every core names the relay in velk.conf and runs its relay clients: no
  // -n, but inside its namespace, and with no local-network discovery.
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<node>> cores;
  for (int i = 0; i < kCores; ++i) {
    auto n = std::make_unique<node>();
    n->proc.netns = net.leaf(i);
    n->proc.outside_services = true;
    n->extra = {"-l", "-d", kDhtPort};
    if (i > 0) n->extra.insert(n->extra.end(), {"-B", net.address(0) + ":" + kDhtPort});
    bytes conf = cb::map({{"relay", cb::array({cb::text(relay_endpoint())})}});
    std::ofstream(n->proc.dir() / "velk.conf", std::ios::binary)
        .write(reinterpret_cast<const char*>(conf.data()), static_cast<std::streamsize>(conf.size()));
    cores.push_back(std::move(n));
  }
  // The bootstrap core first; the others together, so that their pings reach
  // it within the same few seconds and its first self-search confirms most.
  cores[0]->start(40);
  std::vector<std::thread> starting;
  for (int i = 1; i < kCores; ++i) starting.emplace_back([&, i] { cores[i]->start(static_cast<uint8_t>(40 + i)); });
  for (std::thread& t : starting) t.join();
  for (auto& n : cores) ASSERT_NE(n->admin, nullptr) << n->proc.log();

  node& a = *cores[3];
  node& b = *cores[6];
  node& c = *cores[5];
  node& d = *cores[1];
  a.make_identity("Ann");
  b.make_identity("Bob");
  c.make_identity("Cy");
  d.make_identity("Dee");
  // Ann holds who may call as contacts (their signers), but no address of
  // anyone.
  import(a, b, "Bob", true);
  import(a, c, "Cy", true);
  import(a, d, "Dee", true);
  // Bob holds Ann as a contact from the start: his maintenance at "ready"
  // finds nothing yet and his limiter remembers it.
  import(b, a, "Ann", true);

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

  // Ann is registered at the relay, and her presence lands on other cores.
  const std::string at_relay = "relay://" + relay_endpoint();
  ASSERT_TRUE(wait_until([&] { return text_at(a.admin->call("relay.list"), "data.0.state") == "connected"; }))
      << a.proc.log();
  EXPECT_NE(diag(a.admin->call("identity.export", cb::array({cb::blob(a.uid)}))).find(at_relay), std::string::npos);
  const velk_dht_id key = presence_key_of(a.uid);
  uint64_t first_seq = 0;
  auto published = [&] {
    for (auto& n : cores) {
      if (n.get() != &a) first_seq = std::max(first_seq, seq_of(n->admin->call("dht.mutable.list"), key));
    }
    return first_seq != 0;
  };
  ASSERT_TRUE(wait_until(published, 60000)) << a.proc.log();
  bytes status = a.admin->call("dht.status");
  EXPECT_GT(int_at(status, "data.goodNodes").value_or(0), 3) << diag(status);

  // Cy learns of Ann only now, as a contact without any host: his next
  // maintenance looks her up in the DHT.
  import(c, a, "Ann", true);
  // Dee holds Ann's host at an address where nobody answers (Ann's laptop
  // has moved): her maintenance dials it, and when it fails looks Ann up.
  const std::string stale = "velk://" + std::string(kDhtNet) + "200:38001";
  import(d, a, "Ann", true, with_stale_host(a, "Ann", stale));
  // An app of Bob's pins Ann's host under "always": the pinned host has no
  // entry, so the DHT is asked at once, past the limiter; the pin's redial
  // then dials the host the record names, at the relay.
  bytes wsid;
  auto chat = b.app("chat-b", "chat", b.uid, &wsid);
  bytes pinned = chat->call("peer.pin", cb::array({cb::blob(b.uid), cb::blob(a.uid), cb::blob(a.host_id),
                                                   cb::text("always")}));
  ASSERT_EQ(diag(pinned).find("\"err\""), std::string::npos) << diag(pinned);

  // dht.announce publishes again at once; the newer record (its sequence is
  // the wall-clock second) reaches the others.
  while (static_cast<uint64_t>(std::time(nullptr)) <= first_seq) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  bytes announced = a.admin->call("dht.announce");
  EXPECT_EQ(int_at(announced, "data.announced"), 1) << diag(announced);
  EXPECT_NE(diag(announced).find("\"success\": true"), std::string::npos) << diag(announced);
  int64_t blob_length = 0;
  auto republished = [&] {
    for (auto& n : cores) {
      if (n.get() != &a && seq_of(n->admin->call("dht.mutable.list"), key, &blob_length) > first_seq) return true;
    }
    return false;
  };
  // Generous: with eight cores on a loaded machine 30 s was seen to fall short.
  EXPECT_TRUE(wait_until(republished, 90000)) << a.proc.log();
  // A signed map with one host and its relay, then the 64-byte signature.
  EXPECT_GT(blob_length, 64 + 60);
  EXPECT_LE(blob_length, 1152);

  bytes searched = b.admin->call("dht.search", cb::array({cb::blob(a.uid)}));
  EXPECT_NE(diag(searched).find("\"success\": true"), std::string::npos) << diag(searched);

  // Bob: found, then linked through the relay by the pin's redial (30 s).
  ASSERT_TRUE(b.proc.wait_for_log("DHT presence: record of a contact found", 30000)) << b.proc.log();
  bytes links;
  EXPECT_TRUE(wait_until(
      [&] {
        links = b.admin->call("connection.list");
        return linked_through_relay(links, a.uid, a.host_id);
      },
      60000))
      << diag(links) << b.proc.log() << relay.log();

  // Cy: his maintenance (every 60 s of core time) found the record and
  // turned it into a host entry at the relay; a connect then reaches Ann.
  // Ann's core holds Cy as a contact and may reach him first: either way
  // he ends linked to Ann.
  const auto c_linked = [&] {
    links = c.admin->call("connection.list");
    return linked_through_relay(links, a.uid, a.host_id);
  };
  bool found = false;
  ASSERT_TRUE(wait_until(
      [&] {
        found = c.proc.log().find("DHT presence: record of a contact found") != std::string::npos;
        return found || c_linked();
      },
      150000))
      << c.proc.log();
  if (!c_linked()) {
    bytes attempts = c.admin->call("connection.connect", cb::array({cb::blob(c.uid), cb::blob(a.uid)}));
    EXPECT_EQ(int_at(attempts, "data.attempts"), 1) << diag(attempts);
    EXPECT_TRUE(wait_until(c_linked, 30000)) << diag(links) << c.proc.log();
  }

  // Dee: the stale address failed, the lookup turned Ann's host entry into
  // one at the relay, and a later maintenance linked her there, unasked.
  EXPECT_TRUE(wait_until(
      [&] {
        links = d.admin->call("connection.list");
        return linked_through_relay(links, a.uid, a.host_id);
      },
      180000))
      << diag(links) << d.proc.log();
}

}  // namespace
}  // namespace velk_test
