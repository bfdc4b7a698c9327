// Two agents on two hosts made of network namespaces: A sits behind a NAT
// router, B runs the STUN server. A gathers a host and a server-reflexive
// candidate, both connect through the NAT and exchange datagrams.
//
//   A 10.201.1.2 --- 10.201.1.1 R (NAT) 10.201.2.1 --- 10.201.2.2 B + STUN
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "agent_fixture.h"
#include "velk/ice/stun_server.h"

namespace velk::ice::test {
namespace {

// Builds a small routed network from shell commands and runs two agents and a STUN server in it,
// all within one process and thread. Lab creates the namespaces and reports through ready whether
// the test can run; without root or nft it is skipped. Inside moves the thread into a namespace
// while sockets are made, and these stay there after the thread has left. The descriptions are
// then handed over directly as strings, A's first, and both agents are served together until they
// complete.
bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The three namespaces, removed again when the test ends.
class Lab {
 public:
  Lab() {
    // The process id keeps the names of runs going on at the same time apart.
    std::string id = std::to_string(getpid());
    a = "velk-ice-a-" + id, r = "velk-ice-r-" + id, b = "velk-ice-b-" + id;
    if (!sh("ip netns add " + a)) {
      why_not = "cannot create network namespaces (`ip netns add` failed; needs root and iproute2)";
      return;
    }
    made = 1;
    if (!sh("ip netns add " + r) || !sh("ip netns add " + b)) {
      why_not = "cannot create network namespaces";
      return;
    }
    made = 3;
    if (!sh("command -v nft")) {
      why_not = "nft is missing (scripts/install-deps installs nftables); the NAT needs it";
      return;
    }
    const char* steps[] = {
        "ip -n @R link add ra type veth peer name va netns @A",
        "ip -n @R link add rb type veth peer name vb netns @B",
        "ip -n @A addr add 10.201.1.2/24 dev va",
        "ip -n @R addr add 10.201.1.1/24 dev ra",
        "ip -n @R addr add 10.201.2.1/24 dev rb",
        "ip -n @B addr add 10.201.2.2/24 dev vb",
        "ip -n @A link set lo up", "ip -n @R link set lo up", "ip -n @B link set lo up",
        "ip -n @A link set va up", "ip -n @R link set ra up", "ip -n @R link set rb up", "ip -n @B link set vb up",
        "ip -n @A route add default via 10.201.1.1",
        "ip -n @B route add default via 10.201.2.1",
        "ip netns exec @R sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'",
        "ip netns exec @R nft add table ip nat",
        "ip netns exec @R nft 'add chain ip nat post { type nat hook postrouting priority 100 ; }'",
        "ip netns exec @R nft add rule ip nat post oifname rb masquerade",
    };
    for (std::string step : steps) {
      for (auto [mark, name] : {std::pair{"@A", a}, {"@R", r}, {"@B", b}}) {
        // Replaces a marker until none is left; this ends because the names contain no "@". With
        // process id 42, "ip -n @R link set ra up" becomes "ip -n velk-ice-r-42 link set ra up".
        for (size_t at; (at = step.find(mark)) != std::string::npos;) step.replace(at, 2, name);
      }
      if (!sh(step)) {
        why_not = "setting up the namespaces failed at: " + step;
        return;
      }
    }
    ready = true;
  }
  ~Lab() {
    if (made >= 1) sh("ip netns del " + a);
    if (made >= 3) sh("ip netns del " + r), sh("ip netns del " + b);
  }

  std::string a, r, b;
  bool ready = false;
  std::string why_not;

 private:
  int made = 0;
};

// Runs the enclosing block's socket and interface calls inside a namespace.
class Inside {
 public:
  // setns changes the calling thread alone, so the sockets to be placed in the namespace must be
  // made on this thread. Callers must check ok(), because after a failure the thread is still in
  // its old namespace.
  explicit Inside(const std::string& ns) {
    // Opened before the switch, as this path names whatever namespace the thread is in at that
    // moment.
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = home_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
  }
  ~Inside() {
    // If home_ could not be opened, setns was not tried either, so there is nothing to undo.
    if (home_ >= 0) {
      setns(home_, CLONE_NEWNET);
      close(home_);
    }
  }
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = false;
};

// The agent keeps a pointer to rec for its callbacks, so rec must outlive it. A failed creation
// gives nullptr, which the test checks before use.
std::unique_ptr<Agent> make_agent(bool controlling, Recorder& rec) {
  AgentConfig cfg;
  cfg.controlling = controlling;
  cfg.bind_address = "0.0.0.0";
  cfg.stun_host = "10.201.2.2";
  cfg.stun_port = 3478;
  auto made = Agent::create(cfg, Recorder::callbacks(), &rec);
  return made.ok() ? std::move(made.value()) : nullptr;
}

bool has(const std::vector<std::string>& lines, const std::string& a, const std::string& b) {
  for (const auto& l : lines)
    if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
  return false;
}

TEST(IceNetns, AgentBehindNatGathersServerReflexiveConnectsAndExchanges) {
  // Declared first and so destroyed last, after the agents and the server that have sockets in its
  // namespaces.
  Lab lab;
  if (!lab.ready) GTEST_SKIP() << lab.why_not;

  std::unique_ptr<StunServer> server;
  Recorder rec_a, rec_b;
  std::unique_ptr<Agent> a, b;
  {
    // B's side comes first because the STUN server must be listening before A gathers.
    Inside in(lab.b);
    ASSERT_TRUE(in.ok());
    auto started = StunServer::start(3478);
    ASSERT_TRUE(started.ok());
    server = std::move(started.value());
    b = make_agent(false, rec_b);
  }
  {
    Inside in(lab.a);
    ASSERT_TRUE(in.ok());
    a = make_agent(true, rec_a);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->gather().ok());  // the interfaces are read here, inside A
  }
  ASSERT_TRUE(serve({a.get()}, [&] { return rec_a.gathering_done; }));
  EXPECT_TRUE(has(rec_a.candidates, " 10.201.1.2 ", "typ host")) << a->local_description();
  EXPECT_TRUE(has(rec_a.candidates, " 10.201.2.1 ", "typ srflx")) << a->local_description();
  {
    Inside in(lab.b);
    ASSERT_TRUE(b->set_remote_description(a->local_description()).ok());
    ASSERT_TRUE(b->gather().ok());
  }
  ASSERT_TRUE(serve({a.get(), b.get()}, [&] { return rec_b.gathering_done; }));
  EXPECT_TRUE(has(rec_b.candidates, " 10.201.2.2 ", "typ host")) << b->local_description();
  ASSERT_TRUE(a->set_remote_description(b->local_description()).ok());
  ASSERT_TRUE(serve({a.get(), b.get()}, [&] {
    return a->state() == AgentState::completed && b->state() == AgentState::completed;
  })) << "states " << int(a->state()) << " " << int(b->state());

  // Each message is one datagram, and the wait below asks for exact counts, so a lost or doubled
  // one is noticed.
  for (int i = 0; i < 10; ++i) {
    std::string m = "a" + std::to_string(i);
    ASSERT_TRUE(a->send(reinterpret_cast<const uint8_t*>(m.data()), m.size()).ok());
  }
  ASSERT_TRUE(b->send(reinterpret_cast<const uint8_t*>("b0"), 2).ok());
  ASSERT_TRUE(serve({a.get(), b.get()}, [&] { return rec_b.received.size() == 10 && rec_a.received.size() == 1; }));
  EXPECT_EQ(rec_a.received[0], "b0");
  // B sees A through the NAT: its selected remote is the router's address.
  auto sel = b->selected();
  ASSERT_TRUE(sel);
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sel->remote.address.sin_addr, ip, sizeof ip);
  // Both addresses are valid: B routes through R, which forwards without a filter, so B can also
  // reach A at its host address.
  EXPECT_TRUE(std::string(ip) == "10.201.2.1" || std::string(ip) == "10.201.1.2") << ip;
}

}  // namespace
}  // namespace velk::ice::test
