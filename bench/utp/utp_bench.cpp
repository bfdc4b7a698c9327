// Bulk throughput of a uTP stream between two contexts over real UDP
// sockets, beside a TCP connection over loopback moving the same bytes:
// - UtpLoopback: both ends served by one thread, the way the core's loop
//   serves its sockets;
// - UtpBurstReader/<receive buffer>/<read period us>: each end on its own
//   thread, as two programs; the receiver reads in bursts (whatever queued,
//   once per period, as a loop busy elsewhere does), with the kernel's
//   default socket buffer (212,992 bytes: about 90 datagrams, the rest of a
//   larger burst is dropped) beside 4 MiB;
// - UtpShortSelectiveAck/sack_bytes:<n>: the receiver on its own thread with
//   the kernel's default socket buffer, reading whenever anything arrives,
//   its selective ack cut to the first 4 bytes (a receiver that reports
//   little) beside the full one (128 bytes);
// - UtpNetnsLoss: each end in a network namespace of its own, joined by a
//   veth pair that drops 1% of the data datagrams at random.
// `longest_gap_ms` is the longest time the receiver got no byte.
#include <benchmark/benchmark.h>
#include <poll.h>

#include <thread>
#include <vector>

#include "netns_pair.h"
#include "tcp_loopback.h"
#include "udp_peer.h"

namespace {

using velk_bench::UdpPeer;

constexpr uint64_t kBytes = 64 << 20;
constexpr size_t kChunk = 64 << 10;
constexpr int kLargeBuffer = 4 << 20;
constexpr int kDefaultBuffer = 212992;  // what the kernel gives a socket that asks for nothing
constexpr uint32_t kLoopback = 0x7F000001;

const std::vector<uint8_t>& chunk() {
  static const std::vector<uint8_t> bytes(kChunk, 0x5A);
  return bytes;
}

void report(benchmark::State& state, uint64_t longest_gap_us) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  state.counters["longest_gap_ms"] = benchmark::Counter(static_cast<double>(longest_gap_us) / 1000.0,
                                                        benchmark::Counter::kAvgIterations);
}

void BM_UtpLoopback(benchmark::State& state) {
  uint64_t gap = 0;
  for (auto _ : state) {
    UdpPeer a, b;
    a.open(kLoopback, kLargeBuffer);
    b.open(kLoopback, kLargeBuffer);
    a.connect(b.addr);
    uint64_t sent = 0;
    while (b.received < kBytes && !a.failed) {
      pollfd fds[2] = {{a.fd, POLLIN, 0}, {b.fd, POLLIN, 0}};
      ::poll(fds, 2, 1);
      a.drain();
      b.drain();
      a.pump(chunk().data(), kChunk, sent, kBytes);
      velk::utp::check_timeouts(*a.ctx);
      velk::utp::check_timeouts(*b.ctx);
    }
    if (a.failed) {
      state.SkipWithError("the stream failed");
      return;
    }
    gap += b.longest_gap_us;
  }
  report(state, gap);
}
BENCHMARK(BM_UtpLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

// The sending end's loop: it answers every ack at once and writes as the
// stream takes bytes, until the receiver has them all. A stream that fails
// lets the receiver's loop end too.
void send_all(UdpPeer& a, std::atomic<uint64_t>& received) {
  uint64_t sent = 0;
  while (received.load(std::memory_order_relaxed) < kBytes) {
    if (a.failed) {
      received = kBytes;
      return;
    }
    pollfd fd = {a.fd, POLLIN, 0};
    ::poll(&fd, 1, 1);
    a.drain();
    a.pump(chunk().data(), kChunk, sent, kBytes);
    velk::utp::check_timeouts(*a.ctx);
  }
}

// The receiving end's loop: once every `period_us` it takes whatever queued
// (0: whenever anything arrives).
void receive_all(UdpPeer& b, uint64_t period_us) {
  uint64_t next = velk_bench::now_us();
  while (b.received.load(std::memory_order_relaxed) < kBytes) {
    if (period_us == 0) {
      pollfd fd = {b.fd, POLLIN, 0};
      ::poll(&fd, 1, 1);
    } else {
      next += period_us;
      uint64_t now = velk_bench::now_us();
      if (next > now) std::this_thread::sleep_for(std::chrono::microseconds(next - now));
      else next = now;
    }
    b.drain();
    velk::utp::check_timeouts(*b.ctx);
  }
}

void BM_UtpBurstReader(benchmark::State& state) {
  const int buffer = static_cast<int>(state.range(0));
  const uint64_t period_us = static_cast<uint64_t>(state.range(1));
  uint64_t gap = 0;
  for (auto _ : state) {
    UdpPeer a, b;
    if (!a.open(kLoopback, kLargeBuffer) || !b.open(kLoopback, buffer)) {
      state.SkipWithError("the socket buffers could not be sized");
      return;
    }
    a.connect(b.addr);
    std::thread receiver([&] { receive_all(b, period_us); });
    send_all(a, b.received);
    receiver.join();
    if (a.failed) {
      state.SkipWithError("the stream failed");
      return;
    }
    gap += b.longest_gap_us;
  }
  report(state, gap);
}
// How much a small buffer costs depends on how long the receiver leaves it:
// about 90 datagrams per read period at most get through.
BENCHMARK(BM_UtpBurstReader)
    ->ArgNames({"rcvbuf", "read_us"})
    ->ArgsProduct({{kDefaultBuffer, kLargeBuffer}, {250, 500, 1000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_UtpShortSelectiveAck(benchmark::State& state) {
  const velk::utp::Settings receiver{.short_selective_ack = state.range(0) == 4};
  uint64_t gap = 0;
  for (auto _ : state) {
    UdpPeer a, b;
    if (!a.open(kLoopback, kLargeBuffer) || !b.open(kLoopback, kDefaultBuffer, receiver)) {
      state.SkipWithError("the socket buffers could not be sized");
      return;
    }
    a.connect(b.addr);
    std::thread receiving([&] { receive_all(b, 0); });
    send_all(a, b.received);
    receiving.join();
    if (a.failed) {
      state.SkipWithError("the stream failed");
      return;
    }
    gap += b.longest_gap_us;
  }
  report(state, gap);
}
BENCHMARK(BM_UtpShortSelectiveAck)->ArgName("sack_bytes")->Arg(128)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UtpNetnsLoss(benchmark::State& state) {
  velk_bench::NetnsPair pair;
  if (!pair.make(1)) {
    state.SkipWithError(pair.why().c_str());
    return;
  }
  state.SetLabel("1% loss by " + pair.how());
  uint64_t gap = 0;
  for (auto _ : state) {
    UdpPeer a, b;
    std::atomic<int> ready{0};
    bool ok[2] = {};
    // Each end enters its namespace on its own thread before it opens its
    // socket; the receiver is open before the sender dials.
    std::thread receiver([&] {
      ok[1] = pair.enter(1) && b.open(velk_bench::NetnsPair::kAddress[1], kLargeBuffer);
      ready = 1;
      if (ok[1]) receive_all(b, 0);
    });
    while (ready.load() == 0) std::this_thread::yield();
    std::thread sender([&] {
      ok[0] = ok[1] && pair.enter(0) && a.open(velk_bench::NetnsPair::kAddress[0], kLargeBuffer);
      if (!ok[0]) {
        b.received = kBytes;  // lets the receiver's loop end
        return;
      }
      a.connect(b.addr);
      send_all(a, b.received);
    });
    sender.join();
    receiver.join();
    if (!ok[0] || !ok[1]) {
      state.SkipWithError("could not open sockets in the namespaces");
      return;
    }
    if (a.failed) {
      state.SkipWithError("the stream failed");
      return;
    }
    gap += b.longest_gap_us;
  }
  report(state, gap);
}
BENCHMARK(BM_UtpNetnsLoss)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TcpLoopback(benchmark::State& state) { velk_bench::tcp_loopback(state, kBytes, kChunk); }
BENCHMARK(BM_TcpLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
