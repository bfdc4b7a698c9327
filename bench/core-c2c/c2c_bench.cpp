// Core-to-core links against real core processes on loopback:
//   BM_FullHandshake/<n> full handshakes (hello, 3072-bit DH on both sides,
//                        signatures, host information), n in flight at once,
//                        each closed once done. The dialling side runs the
//                        core's own link code in this process.
//   BM_HandshakeBurst    100 handshakes arriving at once from 100 addresses
//                        while an app asks "version" without pause: the
//                        longest answer bounds the longest gap between two
//                        turns of the core's loop (max_gap_ms).
//   BM_PeerSend/<bytes>  peer.send app -> core -> core -> app with a window
//                        of requests in flight; bytes/s and messages/s.
// The limits beside them, in the same run: one side of the DH (key pair and
// secret) with the library the core uses, AES-128-GCM sealing of a 16,000-
// byte frame, and a loopback TCP copy in 16,000-byte writes.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_client.h"
#include "cbor_build.h"
#include "core_process.h"
#include "net/dh.h"
#include "net/frame_cipher.h"
#include "peer_send.h"
#include "tcp_loopback.h"
#include "test_peer.h"

namespace {

using namespace velk_test;

struct bench_core {
  explicit bench_core(uint8_t seed) {
    setenv("VELK_BUILD_DIR", VELK_BENCH_BUILD_DIR, 0);
    process.listen = true;
    process.start({"-Q", "-t", "unix:" + sock()});
    process.wait_for_log("App transport: unix:");
    port = process.node_port();
    admin = connect("dashboard", bytes(32, seed));
    host_id = admin->login({"velk"}, true).core_key;
    uid = bytes_at(admin->call("identity.create", cb::array({cb::text("bench")})), "data.uid");
    pubkey = bytes_at(admin->call("identity.export", cb::array({cb::blob(uid)})), "data.signers.0.pubkey");
  }
  std::string sock() const { return (process.dir() / "c.sock").string(); }
  std::unique_ptr<app_client> connect(const std::string& name, const bytes& seed = {}) {
    int fd = app_client::connect_unix(sock());
    return std::make_unique<app_client>(fd, fd, name, seed);
  }
  bytes exported(bool with_address) const {
    bytes hosts = with_address
                      ? cb::array({cb::map({{"host_id", cb::blob(host_id)},
                                            {"transports", cb::array({cb::text("velk://127.0.0.1:" +
                                                                               std::to_string(port))})}})})
                      : cb::array({});
    return cb::map({{"uid", cb::blob(uid)},
                    {"name", cb::text("bench")},
                    {"signers", cb::array({cb::map({{"pubkey", cb::blob(pubkey)}})})},
                    {"hosts", hosts}});
  }
  core_process process;
  std::unique_ptr<app_client> admin;
  bytes host_id, uid, pubkey;
  uint16_t port = 0;
};

// A core with a contact whose signer is `keys`: the identity the dialling
// test peers present. The core takes links for its identity only from that
// identity's contacts, so importing alone is not enough.
void import_peer(bench_core& b, const bytes& uid, const peer_keys& keys) {
  b.admin->call("identity.contact.import",
                cb::array({cb::blob(cb::map({{"uid", cb::blob(uid)},
                                             {"name", cb::text("peer")},
                                             {"signers", cb::array({cb::map({{"pubkey", cb::blob(bytes(
                                                                                           keys.pub, keys.pub + 32))}})})}}))}));
  b.admin->call("identity.contact.add", cb::array({cb::blob(b.uid), cb::blob(uid)}));
}

// A dialling peer whose hello has gone out; its socket does not block, so
// one thread can drive many of them.
std::unique_ptr<test_peer> dial(bench_core& b, const bytes& uid, const peer_keys& keys, uint8_t source) {
  auto p = std::make_unique<test_peer>(uid, keys, keys);
  p->know(b.uid, b.pubkey);
  p->fd = socket(AF_INET, SOCK_STREAM, 0);
  // One source address per peer: the core limits unfinished links per address.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7F000000u | source);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(b.port);
  if (bind(p->fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(p->fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return nullptr;
  }
  std::memcpy(p->conn.ruid.data(), b.uid.data(), 32);
  std::memcpy(p->conn.rhid.data(), b.host_id.data(), 32);
  velk_connection_send_client_hello(&p->conn);
  return p;
}

bool finished(const test_peer& p) { return p.completed > 0 || p.closed || p.eof; }

// Runs every peer's side until all are done or the time is up, handing
// each finished one to `finish`.
template <typename Finish>
void drive(std::vector<std::unique_ptr<test_peer>>& peers, Finish finish, int timeout_ms = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    std::vector<pollfd> fds;
    std::vector<test_peer*> who;
    for (auto& p : peers) {
      if (p && !finished(*p)) {
        fds.push_back(pollfd{p->fd, POLLIN, 0});
        who.push_back(p.get());
      }
    }
    if (fds.empty()) return;
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) who[i]->pump(0);
    }
    for (auto& p : peers) {
      if (p && finished(*p)) finish(p);
    }
  }
}

void BM_FullHandshake(benchmark::State& state) {
  const int in_flight = static_cast<int>(state.range(0));
  bench_core b(1);
  peer_keys keys(5);
  bytes uid(32, 0x42);
  import_peer(b, uid, keys);
  int64_t done = 0, failed = 0;
  unsigned source = 0;
  auto next_source = [&] { return static_cast<uint8_t>(2 + source++ % 200); };
  for (auto _ : state) {
    std::vector<std::unique_ptr<test_peer>> peers;
    for (int i = 0; i < in_flight; ++i) peers.push_back(dial(b, uid, keys, next_source()));
    drive(peers, [&](std::unique_ptr<test_peer>& p) {
      if (p->completed > 0) ++done; else ++failed;
      p.reset();
    });
  }
  if (failed > 0) state.SkipWithError("a handshake failed");
  state.SetItemsProcessed(done);
}
BENCHMARK(BM_FullHandshake)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HandshakeBurst(benchmark::State& state) {
  constexpr int kBurst = 100;
  bench_core b(1);
  peer_keys keys(5);
  bytes uid(32, 0x42);
  import_peer(b, uid, keys);
  auto probe = b.connect("probe");
  probe->login({}, false);
  double longest_ms = 0;
  int64_t done = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<test_peer>> peers;
    for (int i = 0; i < kBurst; ++i) peers.push_back(dial(b, uid, keys, static_cast<uint8_t>(2 + i)));
    std::atomic<bool> stop{false};
    double longest = 0;
    std::thread asker([&] {
      while (!stop) {
        auto t0 = std::chrono::steady_clock::now();
        probe->call("version");
        longest = std::max(longest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
    });
    drive(peers, [&](std::unique_ptr<test_peer>& p) {
      if (p->completed > 0) ++done;
      p.reset();
    });
    stop = true;
    asker.join();
    longest_ms = std::max(longest_ms, longest);
  }
  state.SetItemsProcessed(done);
  state.counters["max_gap_ms"] = longest_ms;
  if (done != kBurst * static_cast<int64_t>(state.iterations())) state.SkipWithError("a handshake did not finish");
}
BENCHMARK(BM_HandshakeBurst)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// One side of the link's DH: a key pair, then the secret with the peer.
void BM_DhSide(benchmark::State& state) {
  velk_platform_install_defaults();
  std::array<uint8_t, velk_c2c::kDhSize> peer_public{}, own{}, secret{};
  velk_dh_ptr peer = velk_dh_start(peer_public.data());
  for (auto _ : state) {
    velk_dh_ptr dh = velk_dh_start(own.data());
    if (!dh || velk_dh_read_peer(dh.get(), peer_public.data(), peer_public.size()) != 0 ||
        velk_dh_secret(dh.get(), secret.data()) != 0) {
      state.SkipWithError("DH failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DhSide)->Unit(benchmark::kMillisecond);

void BM_Aes128GcmSeal(benchmark::State& state) {
  std::vector<uint8_t> frame(16000, 0x5A);
  uint8_t key[velk_c2c::kKeySize] = {1}, nonce[velk_c2c::kNonceSize] = {2}, tag[velk_c2c::kTagSize];
  for (auto _ : state) {
    if (velk_gcm_seal(key, nonce, frame.data(), frame.size(), frame.data(), tag) != velk_gcm_result::ok) {
      state.SkipWithError("seal failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_Aes128GcmSeal);

void BM_TcpLoopback(benchmark::State& state) { velk_bench::tcp_loopback(state, 256 << 20, 16000); }
BENCHMARK(BM_TcpLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PeerSend(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  bench_core a(2), b(3);
  a.admin->call("identity.contact.import", cb::array({cb::blob(b.exported(true))}));
  a.admin->call("identity.contact.add", cb::array({cb::blob(a.uid), cb::blob(b.uid)}));
  b.admin->call("identity.contact.import", cb::array({cb::blob(a.exported(false))}));
  b.admin->call("identity.contact.add", cb::array({cb::blob(b.uid), cb::blob(a.uid)}));
  bytes wa, wb;
  auto sender = velk_bench::bench_app(*a.admin, a.sock(), a.uid, "sender", &wa);
  auto receiver = velk_bench::bench_app(*b.admin, b.sock(), b.uid, "receiver", &wb);
  a.admin->call("connection.connect", cb::array({cb::blob(a.uid), cb::blob(b.uid)}));
  if (!velk_bench::await_peer(*sender, wb)) {
    state.SkipWithError("the link did not come up");
    return;
  }
  velk_bench::measure_peer_send(state, *sender, *receiver, {a.uid, b.uid, b.host_id, wb}, size);
}
BENCHMARK(BM_PeerSend)->Arg(16000)->Arg(100)->UseRealTime();

}  // namespace
