// Two cores in namespaces of their own, linked only through the test relay
// in the hub namespace, where a third core serves STUN (-S): with UDP between
// them open, the relayed link moves onto uTP over an ICE path; with a
// firewall rule dropping it, the relay keeps carrying the link and the
// upgrade is tried exactly once more, 5 s (of core time) after the first
// attempt failed.
//
//   A 10.78.0.1 ---+
//                  br0 10.78.0.254 (hub: relay :7000, STUN :3478)
//   B 10.78.0.2 ---+
//
// Needs the right to create namespaces; skipped with a message without it.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "e2e/numbered_frames.h"
#include "star_network.h"

namespace velk_test {
namespace {

constexpr const char* kUtpNet = "10.78.0.";
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

bytes contact_of(const node& n, const std::string& name, const std::string& transport) {
  return cb::map({{"uid", cb::blob(n.uid)},
                  {"name", cb::text(name)},
                  {"signers", cb::array({cb::map({{"pubkey", cb::blob(n.pubkey)}})})},
                  {"hosts", cb::array({cb::map({{"host_id", cb::blob(n.host_id)},
                                                 {"transports", cb::array({cb::text(transport)})}})})}});
}

// The upgrade attempts one core made, as ice.list shows them over time: an
// attempt starts when a session appears and ends when none is left.
struct attempts {
  std::vector<double> starts, ends;
  std::vector<int64_t> retry_counts;  // the highest retryCount seen per attempt

  void observe(const bytes& list, double at) {
    const bool present = !text_at(list, "data.0.state").empty();
    const bool active = starts.size() > ends.size();
    if (present && !active) {
      starts.push_back(at);
      retry_counts.push_back(0);
    }
    if (!present && active) ends.push_back(at);
    if (present) retry_counts.back() = std::max(retry_counts.back(), int_at(list, "data.0.retryCount").value_or(-1));
    std::string row = present ? text_at(list, "data.0.state") + " retry " +
                                    std::to_string(int_at(list, "data.0.retryCount").value_or(-1)) +
                                    (diag(list).find("\"initiator\": true") != std::string::npos ? " initiator" : "")
                              : "none";
    if (row != last_row) seen += std::to_string(at).substr(0, 5) + " s: " + row + "\n";
    last_row = row;
  }
  std::string seen, last_row;  // each change of the first row, for failure messages
};

class UpgradeNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!net.make()) GTEST_SKIP() << net.why();
    if (!std::filesystem::exists(namespace_relay::binary())) {
      GTEST_SKIP() << "the test relay is not built (" << namespace_relay::binary() << ")";
    }
  }

  std::string relay_endpoint() const { return net.hub_address() + ":7000"; }

  // UDP between A and B dropped in A's namespace, both ways; the relay's TCP
  // and the STUN server in the hub stay reachable.
  void block_udp_between_cores() {
    if (!star_network::run("command -v nft")) {
      GTEST_SKIP() << "nft is missing (scripts/install-deps installs nftables); the firewall rule needs it";
    }
    const std::string ns = net.leaf(0), b = net.address(1);
    for (const std::string& rule :
         {std::string("nft add table inet velkblock"),
          std::string("nft 'add chain inet velkblock out { type filter hook output priority 0 ; }'"),
          std::string("nft 'add chain inet velkblock in { type filter hook input priority 0 ; }'"),
          "nft add rule inet velkblock out ip daddr " + b + " ip protocol udp drop",
          "nft add rule inet velkblock in ip saddr " + b + " ip protocol udp drop"}) {
      ASSERT_TRUE(star_network::run_in(ns, rule)) << rule;
    }
  }

  // The relay and the STUN core in the hub, A and B each in a leaf with
  // velk.conf naming only the relay, knowing each other only there, each
  // with a "chat" app; A connects and the relayed link runs.
  void start() {
    relay = std::make_unique<namespace_relay>(net.hub(), relay_endpoint());
    ASSERT_TRUE(relay->ready()) << relay->log();
    stun.netns = net.hub();
    stun.start({"-S", "3478", "-t", "unix:" + (stun.dir() / "s.sock").string()});
    ASSERT_TRUE(stun.wait_for_log("STUN server listening on port 3478")) << stun.log();

    const bytes conf = cb::map({{"relay", cb::array({cb::text(relay_endpoint())})}});
    node* cores[] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
      node& n = *cores[i];
      n.proc.netns = net.leaf(i);
      n.proc.outside_services = true;
      n.extra = {"-l", "-T", net.hub_address() + ":3478"};
      std::ofstream(n.proc.dir() / "velk.conf", std::ios::binary)
          .write(reinterpret_cast<const char*>(conf.data()), static_cast<std::streamsize>(conf.size()));
      n.start(static_cast<uint8_t>(60 + i));
      ASSERT_FALSE(HasFatalFailure());
      n.make_identity(i == 0 ? "Ann" : "Bob");
      ASSERT_TRUE(wait_until([&] { return text_at(n.admin->call("relay.list"), "data.0.state") == "connected"; }))
          << n.proc.log();
    }
    const std::string via = "relay://" + relay_endpoint();
    a.admin->call("identity.contact.import", cb::array({cb::blob(contact_of(b, "Bob", via))}));
    a.admin->call("identity.contact.add", cb::array({cb::blob(a.uid), cb::blob(b.uid)}));
    b.admin->call("identity.contact.import", cb::array({cb::blob(contact_of(a, "Ann", via))}));
    b.admin->call("identity.contact.add", cb::array({cb::blob(b.uid), cb::blob(a.uid)}));
    chat_a = a.app("chat-a", "chat", a.uid, &wsid_a);
    chat_b = b.app("chat-b", "chat", b.uid, &wsid_b);
    collector = std::make_unique<frame_collector>(*chat_b);
    a.admin->call("connection.connect", cb::array({cb::blob(a.uid), cb::blob(b.uid)}));
  }

  // One numbered frame from A's app to B's; false while the link is not up
  // or is between its two swaps.
  bool send_next() {
    bytes peer = cb::map({{"luid", cb::blob(a.uid)},
                          {"ruid", cb::blob(b.uid)},
                          {"rhid", cb::blob(b.host_id)},
                          {"rsid", cb::blob(wsid_b)},
                          {"protocol", cb::text("chat")}});
    bytes r = chat_a->call("peer.send", cb::array({peer, cb::blob(numbered(sent))}));
    if (diag(r).find("\"err\"") != std::string::npos) return false;
    sent++;
    return true;
  }

  std::string logs() const { return "\n--- A\n" + a.proc.log() + "\n--- B\n" + b.proc.log(); }

  star_network net{"velkutp", kUtpNet, 2};
  std::unique_ptr<namespace_relay> relay;
  core_process stun;
  node a, b;
  std::unique_ptr<app_client> chat_a, chat_b;
  bytes wsid_a, wsid_b;
  std::unique_ptr<frame_collector> collector;
  uint32_t sent = 0;
};

TEST_F(UpgradeNetns, RelayedLinkMovesOntoUtpWhenUdpPasses) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  // The clock starts at the first frame the link takes. Frames go out from
  // the moment the link runs: the upgrade can be done within milliseconds
  // of the relayed link, sooner than a poll of connection.list sees it.
  bytes at_a, at_b;
  const auto connecting = clock_type::now();
  bool running = false;
  while (!running && clock_type::now() < connecting + std::chrono::seconds(20)) {
    running = send_next();
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(running) << diag(a.admin->call("connection.list")) << logs();
  const auto relayed = clock_type::now();
  // Frames without pause from then until well after both ends list the
  // link on uTP.
  bool both_upgraded = false;
  uint32_t sent_when_upgraded = 0;
  double upgrade_seconds = 0;
  const auto deadline = relayed + std::chrono::seconds(60);
  while (clock_type::now() < deadline && !(both_upgraded && sent >= sent_when_upgraded + 300)) {
    if (!send_next()) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // between the swaps
    if (sent % 5 == 0 && !both_upgraded) {
      at_a = a.admin->call("connection.list");
      at_b = b.admin->call("connection.list");
      if (link_upgraded(at_a) && link_upgraded(at_b)) {
        both_upgraded = true;
        sent_when_upgraded = sent;
        upgrade_seconds = seconds_since(relayed);
      }
    }
  }
  const bool all_arrived = collector->wait_for(sent);

  ASSERT_TRUE(both_upgraded) << diag(at_a) << diag(at_b) << diag(a.admin->call("ice.list")) << logs();
  RecordProperty("secondsRelayedToUpgraded", std::to_string(upgrade_seconds));
  std::printf("Relayed link to upgraded link: %.2f s (%u frames sent before both ends listed uTP)\n",
              upgrade_seconds, sent_when_upgraded);
  EXPECT_TRUE(all_arrived) << collector->received << " of " << sent;
  EXPECT_TRUE(collector->in_order.load());
  for (node* n : {&a, &b}) {
    bytes ice = n->admin->call("ice.list");
    EXPECT_EQ(text_at(ice, "data.0.state"), "READY") << diag(ice);
    EXPECT_EQ(text_at(ice, "data.0.upgradeState"), "complete") << diag(ice);
  }
  EXPECT_NE(a.proc.log().find("outgoing-swap relay"), std::string::npos) << logs();
}

TEST_F(UpgradeNetns, BlockedUdpLeavesTheLinkOnTheRelayWithOneRetryAfterFiveSeconds) {
  block_udp_between_cores();
  if (IsSkipped() || HasFatalFailure()) return;
  start();
  ASSERT_FALSE(HasFatalFailure());

  // A frame every 100 ms while ice.list is read on both sides every 200 ms,
  // until both sides' attempts are over and 12 s more passed without a new
  // one: a further retry would have started 5 s after the last failure.
  const auto begin = clock_type::now();
  attempts at[2];
  node* cores[] = {&a, &b};
  auto next_poll = begin;
  double quiet_since = -1;
  const auto deadline = begin + std::chrono::seconds(120);
  while (clock_type::now() < deadline) {
    send_next();
    if (clock_type::now() >= next_poll) {
      next_poll += std::chrono::milliseconds(200);
      const double now = seconds_since(begin);
      for (int i = 0; i < 2; ++i) at[i].observe(cores[i]->admin->call("ice.list"), now);
      const bool over = at[0].ends.size() >= 2 && at[1].ends.size() >= 2 && at[0].starts.size() == at[0].ends.size() &&
                        at[1].starts.size() == at[1].ends.size();
      if (!over) quiet_since = -1;
      if (over && quiet_since < 0) quiet_since = now;
      if (over && now - quiet_since >= 12) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const bool all_arrived = collector->wait_for(sent);

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "A" : "B");
    ASSERT_EQ(at[i].starts.size(), 2u) << "the first attempt and exactly one retry\n" << at[i].seen << logs();
    ASSERT_EQ(at[i].ends.size(), 2u) << at[i].seen << logs();
    // The retry timer counts whole core seconds: it fires 4 to 5 s after
    // the failure; ice.list is read every 200 ms.
    const double gap = at[i].starts[1] - at[i].ends[0];
    EXPECT_GE(gap, 3.5) << logs();
    EXPECT_LE(gap, 10.0) << logs();
    EXPECT_EQ(at[i].retry_counts[0], 0) << at[i].seen << logs();
    EXPECT_EQ(at[i].retry_counts[1], 1) << "the second attempt is the pair's retry on both sides\n" << at[i].seen;
    if (i == 0) {
      RecordProperty("secondsFirstAttempt", std::to_string(at[i].ends[0] - at[i].starts[0]));
      RecordProperty("secondsFailureToRetry", std::to_string(gap));
      std::printf("Blocked: first attempt %.1f s, retry %.1f s after it failed, retry failed after %.1f s\n",
                  at[i].ends[0] - at[i].starts[0], gap, at[i].ends[1] - at[i].starts[1]);
    }
  }
  // The relay carried every frame, in order, the whole time.
  EXPECT_GT(sent, 200u);
  EXPECT_TRUE(all_arrived) << collector->received << " of " << sent;
  EXPECT_TRUE(collector->in_order.load());
  bytes list = a.admin->call("connection.list");
  EXPECT_NE(diag(list).find("\"relay\": true"), std::string::npos) << diag(list);
  EXPECT_NE(text_at(list, "data.0.transport"), "utp") << diag(list);
  EXPECT_EQ(text_at(list, "data.0.protocolState"), "velk_running") << diag(list);
  const std::string retried = "ICE UPGRADE: retrying";
  EXPECT_TRUE(a.proc.log().find(retried) != std::string::npos || b.proc.log().find(retried) != std::string::npos)
      << logs();
}

}  // namespace
}  // namespace velk_test
