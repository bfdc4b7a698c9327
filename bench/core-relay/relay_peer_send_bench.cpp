// peer.send app -> core -> core -> app between two core processes, over each
// way a link between them can run, in one run:
//   BM_PeerSendLink/path:0  through velk-relay (spliced TCP on loopback). ICE
//                           cannot open a socket in these cores, so the link
//                           stays relayed for the whole measurement.
//   BM_PeerSendLink/path:1  the same relayed link after it moved onto uTP over
//                           an ICE path on loopback (one core serves STUN, so
//                           gathering does not wait out its timeout).
//   BM_PeerSendLink/path:2  direct TCP between the cores' loopback addresses.
// Every pair runs with the relay configured; the path measured is checked
// before and after the timed loop. Beside them, the limit in the same run: a
// loopback TCP copy in 16,000-byte writes.
// Payloads are 16,000 bytes: a 16,384-byte payload does not fit the
// 16,352-byte wrapped frame of a core-to-core request.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "cbor_diag.h"
#include "e2e/numbered_frames.h"
#include "peer_send.h"
#include "relay_cores.h"
#include "tcp_loopback.h"

namespace {

using namespace velk_test;

constexpr size_t kPayload = 16000;

enum class path { relay = 0, utp = 1, tcp = 2 };

// A UDP port on loopback that was free a moment ago.
uint16_t free_udp_port() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// What connection.list on the sending core shows for the measured path.
bool on_path(const bytes& list, path p) {
  const bool relayed = cbor_diag::of(list).find("\"relay\": true") != std::string::npos;
  switch (p) {
    case path::relay: return relayed && text_at(list, "data.0.transport") == "tcp";
    case path::utp: return link_upgraded(list);
    case path::tcp: return !relayed && text_at(list, "data.0.transport") == "tcp";
  }
  return false;
}

void BM_PeerSendLink(benchmark::State& state) {
  const auto p = static_cast<path>(state.range(0));
  setenv("VELK_BUILD_DIR", VELK_BENCH_BUILD_DIR, 0);
  test_relay relay;
  std::vector<std::string> extra_a, extra_b;
  // 192.0.2.1 (documentation range) is on no interface: binding there fails.
  std::string ice_bind = p == path::relay ? "192.0.2.1" : "127.0.0.1";
  if (p == path::utp) {
    const std::string stun = std::to_string(free_udp_port());
    extra_a = {"-S", stun, "-T", "127.0.0.1:" + stun};
    extra_b = {"-T", "127.0.0.1:" + stun};
  }
  relay_device a, b;
  if (!relay.ready() || !a.start(relay.endpoint(), "a", 2, extra_a, ice_bind) ||
      !b.start(relay.endpoint(), "b", 3, extra_b, ice_bind)) {
    state.SkipWithError("relay or cores did not come up");
    return;
  }
  auto transport = [&](const relay_device& s) {
    return p == path::tcp ? "velk://127.0.0.1:" + std::to_string(s.port) : "relay://" + relay.endpoint();
  };
  a.admin->call("identity.contact.import", cb::array({cb::blob(identity_doc(b.uid, "b", {b.pubkey}, b.host_id, transport(b)))}));
  a.admin->call("identity.contact.add", cb::array({cb::blob(a.uid), cb::blob(b.uid)}));
  b.admin->call("identity.contact.import", cb::array({cb::blob(identity_doc(a.uid, "a", {a.pubkey}, a.host_id, transport(a)))}));
  b.admin->call("identity.contact.add", cb::array({cb::blob(b.uid), cb::blob(a.uid)}));
  bytes wa, wb;
  auto sender = velk_bench::bench_app(*a.admin, a.core->socket_path(), a.uid, "sender", &wa);
  auto receiver = velk_bench::bench_app(*b.admin, b.core->socket_path(), b.uid, "receiver", &wb);
  a.admin->call("connection.connect", cb::array({cb::blob(a.uid), cb::blob(b.uid)}));
  bytes links;
  bool linked = velk_bench::await_peer(*sender, wb);
  for (int i = 0; linked && i < 1000; ++i) {
    links = a.admin->call("connection.list");
    if (on_path(links, p) && (p != path::utp || link_upgraded(b.admin->call("connection.list")))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!linked || !on_path(links, p)) {
    state.SkipWithError(("link not on the asked path: " + cbor_diag::of(links)).c_str());
    return;
  }
  velk_bench::measure_peer_send(state, *sender, *receiver, {a.uid, b.uid, b.host_id, wb}, kPayload);
  links = a.admin->call("connection.list");
  if (!on_path(links, p)) state.SkipWithError(("the link left its path during the run: " + cbor_diag::of(links)).c_str());
}
BENCHMARK(BM_PeerSendLink)->ArgName("path")->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

void BM_TcpLoopback(benchmark::State& state) { velk_bench::tcp_loopback(state, 256 << 20, kPayload); }
BENCHMARK(BM_TcpLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
