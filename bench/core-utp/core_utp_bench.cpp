// Bulk throughput of the core's uTP transport: two cores' uTP pools, each
// stream's datagrams carried by the cores' ICE agents over loopback UDP, the
// path routed by the stand-in addresses exactly as an upgraded link uses it
// (framing and encryption of the link are not included). Beside it, a TCP
// connection over loopback moves the same bytes in the same run. One thread
// serves both sides, as each core's loop serves its own.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "tcp_loopback.h"
#include "velk/core/core.h"
#include "velk/core/ice/ice_agents.h"
#include "velk/core/platform.h"
#include "velk/core/utp/utp_pool.h"

namespace {

// Pushes 64 MiB from one in-process core to another and reports the rate. open_stream brings up
// the ICE path and then the uTP stream, and the benchmark writes from side a until side b has
// counted all the bytes. Both phases run inside serve, which polls the sockets and drives both
// sides until a condition holds. Callbacks do no more than update the Side passed as their
// context, and those conditions read its fields.
constexpr size_t kBytes = 64 << 20;
constexpr size_t kChunk = 64 << 10;

int quiet_log(const char*, va_list) { return 0; }

// The core's services own the agents and the pool; ice and pool are borrowed pointers taken before
// the unique_ptrs are moved in. writable starts true so that the first write need not wait for a
// callback.
struct Side {
  velk_core core;
  velk_ice_agents* ice = nullptr;
  velk_utp_pool* pool = nullptr;
  velk_ice_agent* agent = nullptr;
  velk_utp_socket* socket = nullptr;
  bool gathered = false, connected = false, writable = true;
  size_t received = 0;

  Side() {
    core.services = velk_make_idle_services();
    auto agents = velk_make_ice_agents(&core);
    ice = agents.get();
    auto utp = std::make_unique<velk_utp_pool>(&core, ice);
    pool = utp.get();
    core.services.ice = std::move(agents);
    core.services.utp = std::move(utp);
    ice->set_bind_address("127.0.0.1");
    ice->init("", 0);
    pool->init();
  }
};

velk_utp_socket_callbacks socket_callbacks() {
  velk_utp_socket_callbacks cb;
  cb.on_connect = [](velk_utp_socket*, void* ctx) { static_cast<Side*>(ctx)->connected = true; };
  cb.on_writable = [](velk_utp_socket*, void* ctx) { static_cast<Side*>(ctx)->writable = true; };
  cb.on_read = [](velk_utp_socket*, const uint8_t*, size_t n, void* ctx) { static_cast<Side*>(ctx)->received += n; };
  return cb;
}

velk_ice_agent_callbacks agent_callbacks() {
  velk_ice_agent_callbacks cb;
  cb.on_gathering_done = [](velk_ice_agent*, void* ctx) { static_cast<Side*>(ctx)->gathered = true; };
  cb.on_recv = [](velk_ice_agent* agent, const uint8_t* d, size_t n, void* ctx) {
    Side& s = *static_cast<Side*>(ctx);
    // Side a has its socket from connect_over_ice, while b starts without one. A datagram reaching
    // b is therefore offered to accept_over_ice, and if that returns null the next one is tried
    // the same way.
    if (s.socket != nullptr) {
      s.pool->process_udp(s.socket, d, n);
      return;
    }
    s.socket = s.pool->accept_over_ice(agent, d, n);
    if (s.socket != nullptr) s.pool->set_callbacks(s.socket, socket_callbacks(), &s);
  };
  return cb;
}

// Runs both sides on the calling thread until done() is true, or returns false after 120 seconds.
// done() is called before each turn, so it may also do work, as the sending loop does. The poll
// waits at most 1 ms even when both ICE deadlines are later, so the pools' periodic work keeps
// running.
template <typename Done>
bool serve(Side& a, Side& b, Done done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    velk_poll_set set;
    a.ice->collect(set);
    b.ice->collect(set);
    ::poll(set.entries().data(), set.entries().size(), std::min({a.ice->deadline_ms(), b.ice->deadline_ms(), 1}));
    for (Side* s : {&a, &b}) {
      s->ice->poll();
      s->pool->periodic();
    }
  }
  return true;
}

// Both agents of a path, connected, and a uTP stream open over it.
bool open_stream(Side& a, Side& b) {
  uint8_t ua[32] = {1}, ub[32] = {2};
  a.agent = a.ice->create_agent(ua, ub, true);
  b.agent = b.ice->create_agent(ub, ua, false);
  if (a.agent == nullptr || b.agent == nullptr) return false;
  a.ice->set_callbacks(a.agent, agent_callbacks(), &a);
  b.ice->set_callbacks(b.agent, agent_callbacks(), &b);
  a.ice->gather(a.agent);
  b.ice->gather(b.agent);
  if (!serve(a, b, [&] { return a.gathered && b.gathered; })) return false;
  // One buffer serves both directions: a's description is handed to b before b's overwrites it.
  // Both sides must have finished gathering by now.
  char sdp[4096];
  a.ice->get_local_sdp(a.agent, sdp, sizeof sdp);
  b.ice->set_remote_sdp(b.agent, sdp);
  b.ice->get_local_sdp(b.agent, sdp, sizeof sdp);
  a.ice->set_remote_sdp(a.agent, sdp);
  auto up = [](const Side& s) { return s.agent->state == VELK_ICE_CONNECTED || s.agent->state == VELK_ICE_COMPLETED; };
  if (!serve(a, b, [&] { return up(a) && up(b); })) return false;
  a.socket = a.pool->connect_over_ice(a.agent);
  if (a.socket == nullptr) return false;
  a.pool->set_callbacks(a.socket, socket_callbacks(), &a);
  // The stream is open once a's connect callback has run and b has accepted a socket.
  return serve(a, b, [&] { return a.connected && b.socket != nullptr; });
}

void BM_CoreUtpOverIce(benchmark::State& state) {
  velk_platform_install_defaults();
  velk_platform_set_printf(quiet_log);
  std::vector<uint8_t> chunk(kChunk, 0x5A);
  for (auto _ : state) {
    state.PauseTiming();
    auto a = std::make_unique<Side>();
    auto b = std::make_unique<Side>();
    if (!open_stream(*a, *b)) {
      state.SkipWithError("the ICE path or the uTP stream did not come up");
      break;
    }
    state.ResumeTiming();
    size_t sent = 0, offset = 0;
    bool done = serve(*a, *b, [&] {
      // sent and offset advance together, so offset is always sent modulo kChunk and the last
      // write ends exactly at kBytes, after 1,024 chunks.
      while (a->writable && sent < kBytes) {
        long n = a->pool->write(a->socket, chunk.data() + offset, kChunk - offset);
        if (n <= 0) {
          a->writable = false;
          break;
        }
        sent += static_cast<size_t>(n);
        offset = (offset + static_cast<size_t>(n)) % kChunk;
        // A partly taken chunk means waiting for on_writable. If 10,000 of 65,536 bytes are taken,
        // the next write offers the remaining 55,536 from offset 10,000.
        if (offset != 0) a->writable = false;
      }
      // Completion is judged at the receiver, since bytes accepted by write may still be in
      // flight.
      return b->received >= kBytes;
    });
    if (!done) {
      state.SkipWithError("the stream stalled");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_CoreUtpOverIce)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TcpLoopback(benchmark::State& state) { velk_bench::tcp_loopback(state, kBytes, kChunk); }
BENCHMARK(BM_TcpLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
