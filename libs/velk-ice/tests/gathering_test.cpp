// Gathering: it ends in time when the STUN server never answers, and a
// server-reflexive candidate comes from a real STUN server found by name.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent_fixture.h"
#include "velk/ice/stun_server.h"

namespace velk::ice::test {
namespace {

// A UDP port that takes datagrams and never answers.
struct SilentServer {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  uint16_t port = 0;
  SilentServer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentServer() { close(fd); }
};

TEST(IceGathering, EndsInTimeWhenTheStunServerNeverAnswers) {
  SilentServer silent;
  uint64_t now_ms = 50'000;
  AgentConfig cfg;
  cfg.bind_address = "127.0.0.1";
  cfg.stun_host = "127.0.0.1";
  cfg.stun_port = silent.port;
  cfg.clock_ms = [&] { return now_ms; };
  Recorder rec;
  auto made = Agent::create(cfg, Recorder::callbacks(), &rec);
  ASSERT_TRUE(made.ok());
  Agent& a = *made.value();
  ASSERT_TRUE(a.gather().ok());
  uint64_t start = now_ms;
  while (!rec.gathering_done && now_ms - start <= 10'000) {
    a.poll();
    now_ms += std::max<uint64_t>(1, std::min<uint64_t>(a.next_timeout_ms(), 100));
  }
  EXPECT_TRUE(rec.gathering_done);
  EXPECT_LE(now_ms - start, 10'000u);
  EXPECT_GE(now_ms - start, 4'000u) << "the server was given its time";
  // The request was sent, and repeated, to the silent server.
  int requests = 0;
  uint8_t buf[256];
  while (recv(silent.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) ++requests;
  EXPECT_GE(requests, 3);
  ASSERT_EQ(rec.candidates.size(), 1u);
  EXPECT_NE(rec.candidates[0].find("typ host"), std::string::npos);
  EXPECT_NE(a.local_description().find("typ host"), std::string::npos);
}

TEST(IceGathering, ServerReflexiveCandidateFromAStunServerFoundByName) {
  // Bound to every interface, the agent offers the machine's addresses as
  // host candidates; the STUN server on loopback sees it as 127.0.0.1, which
  // is none of them: a server-reflexive candidate.
  auto server = StunServer::start(0, "127.0.0.1");
  ASSERT_TRUE(server.ok());
  AgentConfig cfg;
  cfg.bind_address = "0.0.0.0";
  cfg.stun_host = "localhost";  // a name: looked up on the resolver thread
  cfg.stun_port = server.value()->port();
  Recorder rec;
  auto made = Agent::create(cfg, Recorder::callbacks(), &rec);
  ASSERT_TRUE(made.ok());
  Agent& a = *made.value();
  ASSERT_TRUE(a.gather().ok());
  ASSERT_TRUE(serve({&a}, [&] { return rec.gathering_done; }));
  ASSERT_FALSE(rec.candidates.empty());
  if (rec.candidates[0].find(" 127.0.0.1 ") != std::string::npos)
    GTEST_SKIP() << "this machine has no interface but loopback, so 127.0.0.1 is a host candidate";
  bool srflx = false;
  for (const auto& c : rec.candidates)
    if (c.find("typ srflx") != std::string::npos && c.find(" 127.0.0.1 ") != std::string::npos) srflx = true;
  EXPECT_TRUE(srflx) << a.local_description();
}

}  // namespace
}  // namespace velk::ice::test
