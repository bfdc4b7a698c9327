// Core-to-core links against real core processes on loopback:
//   BM_FullHandshake     one link per iteration: hello, 3072-bit DH on both
//                        sides, signatures, host information; then closed.
//   BM_PeerSend/<bytes>  peer.send app -> core -> core -> app with a window
//                        of requests in flight; bytes/s and messages/s.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app_client.h"
#include "cbor_build.h"
#include "core_process.h"
#include "peer_send.h"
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

void BM_FullHandshake(benchmark::State& state) {
  bench_core b(1);
  peer_keys keys(5);
  bytes uid(32, 0x42);
  b.admin->call("identity.contact.import",
                cb::array({cb::blob(cb::map({{"uid", cb::blob(uid)},
                                             {"name", cb::text("peer")},
                                             {"signers", cb::array({cb::map({{"pubkey", cb::blob(bytes(
                                                                                           keys.pub, keys.pub + 32))}})})}}))}));
  for (auto _ : state) {
    test_peer p(uid, keys, keys);
    p.know(b.uid, b.pubkey);
    if (!p.handshake(b.port, b.uid, b.host_id, false)) state.SkipWithError("handshake failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FullHandshake)->UseRealTime()->Unit(benchmark::kMillisecond);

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
