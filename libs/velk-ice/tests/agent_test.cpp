// Two agents on loopback: gathering, the description exchange, checks,
// nomination, the role-conflict rule, and datagrams both ways.
#include <gtest/gtest.h>

#include "agent_fixture.h"

namespace velk::ice::test {
namespace {

struct Side {
  Recorder rec;
  std::unique_ptr<Agent> agent;

  Side(bool controlling, std::string bind = "127.0.0.1") {
    AgentConfig cfg;
    cfg.controlling = controlling;
    cfg.bind_address = std::move(bind);
    auto made = Agent::create(cfg, Recorder::callbacks(), &rec);
    EXPECT_TRUE(made.ok());
    if (made.ok()) agent = std::move(made.value());
  }
};

bool done(const Agent& a) { return a.state() == AgentState::completed; }

// Gathers both, swaps descriptions as the core does (offer, then answer),
// and serves until both agents complete.
void connect(Side& offerer, Side& answerer) {
  ASSERT_TRUE(offerer.agent->gather().ok());
  ASSERT_TRUE(serve({offerer.agent.get()}, [&] { return offerer.rec.gathering_done; }));
  ASSERT_TRUE(answerer.agent->set_remote_description(offerer.agent->local_description()).ok());
  ASSERT_TRUE(answerer.agent->gather().ok());
  ASSERT_TRUE(serve({offerer.agent.get(), answerer.agent.get()}, [&] { return answerer.rec.gathering_done; }));
  ASSERT_TRUE(offerer.agent->set_remote_description(answerer.agent->local_description()).ok());
  ASSERT_TRUE(serve({offerer.agent.get(), answerer.agent.get()},
                    [&] { return done(*offerer.agent) && done(*answerer.agent); }));
}

TEST(IceAgent, TwoAgentsOnLoopbackConnectAndExchangeDatagrams) {
  Side a(true), b(false);
  const uint8_t early[] = "too early";
  EXPECT_FALSE(a.agent->send(early, sizeof early).ok()) << "no path yet";
  connect(a, b);

  EXPECT_EQ(a.rec.states.front(), AgentState::gathering);
  EXPECT_EQ(a.rec.states.back(), AgentState::completed);
  EXPECT_EQ(b.rec.states.back(), AgentState::completed);
  ASSERT_EQ(a.rec.candidates.size(), 1u);
  EXPECT_NE(a.rec.candidates[0].find(" 127.0.0.1 "), std::string::npos);
  EXPECT_NE(a.rec.candidates[0].find("typ host"), std::string::npos);

  auto sel = a.agent->selected();
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->local.type, CandidateType::host);
  EXPECT_EQ(sel->remote.type, CandidateType::host);

  for (int i = 0; i < 20; ++i) {
    std::string msg = "from a #" + std::to_string(i);
    ASSERT_TRUE(a.agent->send(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()).ok());
  }
  ASSERT_TRUE(b.agent->send(reinterpret_cast<const uint8_t*>("from b"), 6).ok());
  ASSERT_TRUE(serve({a.agent.get(), b.agent.get()},
                    [&] { return b.rec.received.size() == 20 && a.rec.received.size() == 1; }));
  EXPECT_EQ(b.rec.received.front(), "from a #0");
  EXPECT_EQ(a.rec.received.front(), "from b");
  // Settled agents wait for their keepalive, not spin the caller's loop.
  EXPECT_GT(a.agent->next_timeout_ms(), 10'000u);
  EXPECT_GT(b.agent->next_timeout_ms(), 10'000u);
}

// Datagrams go out and are taken from the socket in batches: a burst larger
// than several batches is sent with a call per full batch and one flush for
// the rest, and once queued it is read whole, in order and at its sizes, by
// one poll.
TEST(IceAgent, BurstGoesOutAndIsReadInBatchesInOrder) {
  Side a(true), b(false);
  connect(a, b);
  b.rec.received.clear();
  std::vector<std::string> sent;
  for (int i = 0; i < 100; ++i) {
    std::string msg = "#" + std::to_string(i) + std::string(static_cast<size_t>(i * 12), 'x');
    ASSERT_TRUE(a.agent->send_later(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()).ok());
    sent.push_back(msg);
  }
  b.agent->poll();
  EXPECT_EQ(b.rec.received, std::vector<std::string>(sent.begin(), sent.begin() + 96)) << "three full batches";
  a.agent->flush_sends();
  b.agent->poll();
  EXPECT_EQ(b.rec.received, sent);

  // Held datagrams still go out when the agent is destroyed.
  const uint8_t last[] = "last words";
  ASSERT_TRUE(a.agent->send_later(last, sizeof last).ok());
  a.agent.reset();
  b.agent->poll();
  EXPECT_EQ(b.rec.received.back(), std::string(reinterpret_cast<const char*>(last), sizeof last));
}

TEST(IceAgent, RoleConflictLeavesExactlyOneControllingAgent) {
  for (bool both_controlling : {true, false}) {
    SCOPED_TRACE(both_controlling ? "both controlling" : "both controlled");
    Side a(both_controlling), b(both_controlling);
    connect(a, b);
    EXPECT_NE(a.agent->controlling(), b.agent->controlling());
  }
}

TEST(IceAgent, BadDescriptionsAreRefused) {
  Side a(true);
  EXPECT_FALSE(a.agent->set_remote_description("a=ice-ufrag:abcd\r\n").ok()) << "no password";
  EXPECT_FALSE(a.agent->set_remote_description(std::string(5000, 'a')).ok()) << "too long";
  EXPECT_TRUE(a.agent->set_remote_description("a=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\n").ok());
  EXPECT_FALSE(a.agent->set_remote_description("a=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\n").ok())
      << "only once";
  EXPECT_TRUE(a.agent->gather().ok());
  EXPECT_FALSE(a.agent->gather().ok()) << "only once";
}

TEST(IceAgent, NoPathFailsWhenEveryCheckFails) {
  // The peer offers an address where nobody answers: checks time out and
  // the agent reports failure (on a driven clock, without waiting).
  uint64_t now_ms = 1000;
  AgentConfig cfg;
  cfg.controlling = true;
  cfg.bind_address = "127.0.0.1";
  cfg.clock_ms = [&] { return now_ms; };
  Recorder rec;
  auto made = Agent::create(cfg, Recorder::callbacks(), &rec);
  ASSERT_TRUE(made.ok());
  Agent& a = *made.value();
  ASSERT_TRUE(a.gather().ok());
  ASSERT_TRUE(a.set_remote_description("a=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\n"
                                       "a=candidate:1 1 UDP 2130706431 127.0.0.1 9 typ host\r\n")
                  .ok());
  for (int i = 0; i < 400 && a.state() != AgentState::failed; ++i) {
    a.poll();
    now_ms += 50;
  }
  EXPECT_EQ(a.state(), AgentState::failed);
  EXPECT_LT(now_ms, 1000u + 20'000u);
}

}  // namespace
}  // namespace velk::ice::test
