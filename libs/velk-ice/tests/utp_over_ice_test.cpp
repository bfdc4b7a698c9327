// The two libraries together, as the core drives them: a uTP stream whose
// datagrams travel over an ICE path, the peer known to uTP by a stand-in
// loopback address.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>

#include "agent_fixture.h"
#include "velk/utp/utp.h"

namespace velk::ice::test {
namespace {

// Runs a uTP stream between two ends in one process, with an ICE agent under each. A write on one
// socket leaves through send_to into that end's agent, crosses the ICE path, and comes out of the
// other agent's on_recv into process_udp and then on_read. End ties these layers together: both
// libraries carry a pointer to it as user data, so it must stay in place while they run. The test
// completes ICE first and then drives the stream from the condition it gives to serve.
struct End {
  std::unique_ptr<Agent> agent;
  utp::ContextPtr ctx;
  utp::Socket* socket = nullptr;
  sockaddr_in stand_in{};  // how this side's uTP knows the peer
  bool gathered = false;
  bool connected = false;
  uint64_t received = 0;
  // Stream offset of the first wrong byte; UINT64_MAX means none was found.
  uint64_t first_bad = UINT64_MAX;
};

// i * 131 alone repeats every 256 bytes; adding i >> 10 shifts the pattern by one each KiB, so a
// block that is lost, doubled or swapped shows up. pattern(0) is 0 and pattern(1024) is 1. The
// whole repeats after 256 KiB.
uint8_t pattern(uint64_t i) { return static_cast<uint8_t>(i * 131 + (i >> 10)); }

AgentCallbacks agent_callbacks() {
  AgentCallbacks cb;
  cb.on_gathering_done = [](Agent&, void* u) { static_cast<End*>(u)->gathered = true; };
  cb.on_recv = [](Agent&, const uint8_t* d, size_t n, void* u) {
    End& e = *static_cast<End*>(u);
    // The datagram is presented as coming from stand_in, the address connect was given, so uTP
    // finds its connection whatever path ICE chose.
    utp::process_udp(*e.ctx, d, n, reinterpret_cast<const sockaddr*>(&e.stand_in), sizeof e.stand_in);
    utp::issue_deferred_acks(*e.ctx);
  };
  return cb;
}

utp::Callbacks utp_callbacks() {
  utp::Callbacks cb;
  // The address is ignored because the agent knows where its peer is. A failed send is dropped
  // like a lost datagram, which uTP repeats.
  cb.send_to = [](utp::Context& ctx, const uint8_t* d, size_t n, const sockaddr*, socklen_t) {
    (void)static_cast<End*>(utp::context_user_data(ctx))->agent->send(d, n);
  };
  cb.on_read = [](utp::Socket& s, const uint8_t* d, size_t n) {
    End& e = *static_cast<End*>(utp::context_user_data(utp::socket_context(s)));
    for (size_t i = 0; i < n; ++i)
      if (d[i] != pattern(e.received + i) && e.first_bad == UINT64_MAX) e.first_bad = e.received + i;
    // Advanced after the loop, since until then received is the stream offset of d[0].
    e.received += n;
  };
  cb.on_state = [](utp::Socket& s, utp::SocketEvent ev) {
    if (ev == utp::SocketEvent::connected)
      static_cast<End*>(utp::context_user_data(utp::socket_context(s)))->connected = true;
  };
  // Errors are not recorded; a broken stream shows as too few bytes received when the wait runs
  // out.
  cb.on_error = [](utp::Socket&, utp::SocketError) {};
  cb.on_accept = [](utp::Socket& s) {
    End& e = *static_cast<End*>(utp::context_user_data(utp::socket_context(s)));
    e.socket = &s;
    e.connected = true;
  };
  cb.now_microseconds = [](utp::Context&) {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
  };
  cb.random = [](utp::Context&) { return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()); };
  return cb;
}

TEST(UtpOverIce, StreamCrossesAnIcePathIntact) {
  End a, b;
  for (End* e : {&a, &b}) {
    AgentConfig cfg;
    cfg.controlling = e == &a;
    cfg.bind_address = "127.0.0.1";
    auto made = Agent::create(cfg, agent_callbacks(), e);
    ASSERT_TRUE(made.ok());
    e->agent = std::move(made.value());
    e->ctx = utp::context_create(utp_callbacks(), e);
    e->stand_in.sin_family = AF_INET;
    e->stand_in.sin_addr.s_addr = htonl(0x7F000001);
    e->stand_in.sin_port = htons(10000);
  }
  // Each description is taken after its agent has finished gathering, so the text already holds
  // the candidates and none need to follow later.
  ASSERT_TRUE(a.agent->gather().ok());
  ASSERT_TRUE(serve({a.agent.get()}, [&] { return a.gathered; }));
  ASSERT_TRUE(b.agent->set_remote_description(a.agent->local_description()).ok());
  ASSERT_TRUE(b.agent->gather().ok());
  ASSERT_TRUE(serve({a.agent.get(), b.agent.get()}, [&] { return b.gathered; }));
  ASSERT_TRUE(a.agent->set_remote_description(b.agent->local_description()).ok());
  ASSERT_TRUE(serve({a.agent.get(), b.agent.get()}, [&] {
    return a.agent->state() == AgentState::completed && b.agent->state() == AgentState::completed;
  }));

  a.socket = utp::create_socket(*a.ctx);
  ASSERT_EQ(utp::connect(*a.socket, reinterpret_cast<sockaddr*>(&a.stand_in), sizeof a.stand_in), 0);
  constexpr uint64_t kBytes = 4 << 20;
  std::vector<uint8_t> chunk(16 * 1024);
  uint64_t sent = 0;
  // write may take less than it is offered. sent moves by what was taken and the chunk is filled
  // again from there: if 10000 of 16384 bytes go in, the next chunk starts at pattern(10000). When
  // nothing is taken, pump returns and the next round tries again.
  auto pump = [&] {
    while (a.connected && sent < kBytes) {
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern(sent + i);
      long n = utp::write(*a.socket, chunk.data(), std::min<uint64_t>(chunk.size(), kBytes - sent));
      if (n <= 0) return;
      sent += static_cast<uint64_t>(n);
    }
  };
  ASSERT_TRUE(serve({a.agent.get(), b.agent.get()}, [&] {
    pump();
    // uTP has no thread or timer of its own here, so resending depends on these calls being made
    // for both contexts on each round.
    utp::check_timeouts(*a.ctx);
    utp::check_timeouts(*b.ctx);
    return b.received == kBytes;
  }, std::chrono::seconds(60))) << "received " << b.received;
  EXPECT_EQ(b.first_bad, UINT64_MAX);
}

}  // namespace
}  // namespace velk::ice::test
