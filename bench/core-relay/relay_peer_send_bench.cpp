// peer.send app -> core -> core -> app between two core processes that know
// each other only at the test relay, beside two that know each other's
// loopback TCP address; both pairs run with the relay configured.
//   BM_PeerSendLink/relay:1  through velk-relay (spliced TCP on loopback)
//   BM_PeerSendLink/relay:0  direct TCP
// Payloads are 16,000 bytes: a 16,384-byte payload does not fit the
// 16,352-byte wrapped frame of a core-to-core request.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <string>

#include "cbor_diag.h"
#include "relay_cores.h"

namespace {

using namespace velk_test;

constexpr size_t kPayload = 16000;
constexpr int kWindow = 64;

struct bench_side {
  std::unique_ptr<relay_core> core;
  std::unique_ptr<app_client> admin;
  bytes host_id, uid, pubkey;
  uint16_t port = 0;

  bool start(const std::string& relay, const std::string& name, uint8_t seed) {
    core = std::make_unique<relay_core>(relay);
    admin = core->admin("dashboard", seed);
    if (!admin) return false;
    bytes host = admin->call("host.get");
    host_id = bytes_at(host, "data.hid");
    port = static_cast<uint16_t>(int_at(host, "data.port").value_or(0));
    uid = bytes_at(admin->call("identity.create", cb::array({cb::text(name)})), "data.uid");
    pubkey = bytes_at(admin->call("identity.export", cb::array({cb::blob(uid)})), "data.signers.0.pubkey");
    for (int i = 0; i < 500; ++i) {
      if (text_at(admin->call("relay.list"), "data.0.state") == "connected") return pubkey.size() == 32;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bytes exported(const std::string& name, const std::string& transport) const {
    return cb::map({{"uid", cb::blob(uid)},
                    {"name", cb::text(name)},
                    {"signers", cb::array({cb::map({{"pubkey", cb::blob(pubkey)}})})},
                    {"hosts", cb::array({cb::map({{"host_id", cb::blob(host_id)},
                                                   {"transports", cb::array({cb::text(transport)})}})})}});
  }
  // An approved app of protocol "bench" holding this side's identity.
  std::unique_ptr<app_client> app(const std::string& name, bytes* wsid) {
    int fd = app_client::connect_unix(core->socket_path());
    auto client = std::make_unique<app_client>(fd, fd, name);
    login_result r = client->login({"bench"}, false);
    admin->call("app.approve", cb::array({cb::blob(r.app_id)}));
    client->read_frame();
    client->read_frame();
    admin->call("app.grantIdentity", cb::array({cb::blob(r.app_id), cb::blob(uid)}));
    admin->call("app.setContacts", cb::array({cb::blob(r.app_id), cb::blob(uid), cb::map({{"mode", cb::text("all")}})}));
    client->send_frame(cb::map({{"ready", cb::boolean(true)}}));
    *wsid = r.app_id;
    return client;
  }
};

void BM_PeerSendLink(benchmark::State& state) {
  const bool via_relay = state.range(0) != 0;
  setenv("VELK_BUILD_DIR", VELK_BENCH_BUILD_DIR, 0);
  test_relay relay;
  bench_side a, b;
  if (!relay.ready() || !a.start(relay.endpoint(), "a", 2) || !b.start(relay.endpoint(), "b", 3)) {
    state.SkipWithError("relay or cores did not come up");
    return;
  }
  auto transport = [&](const bench_side& s) {
    return via_relay ? "relay://" + relay.endpoint() : "velk://127.0.0.1:" + std::to_string(s.port);
  };
  a.admin->call("identity.contact.import", cb::array({cb::blob(b.exported("b", transport(b)))}));
  a.admin->call("identity.contact.add", cb::array({cb::blob(a.uid), cb::blob(b.uid)}));
  b.admin->call("identity.contact.import", cb::array({cb::blob(a.exported("a", transport(a)))}));
  b.admin->call("identity.contact.add", cb::array({cb::blob(b.uid), cb::blob(a.uid)}));
  bytes wa, wb;
  auto sender = a.app("sender", &wa);
  auto receiver = b.app("receiver", &wb);
  a.admin->call("connection.connect", cb::array({cb::blob(a.uid), cb::blob(b.uid)}));
  bool linked = false;
  for (int i = 0; i < 100 && !linked; ++i) {
    auto push = sender->next_push(200);
    linked = push && text_at(*push, "type") == "peer" && bytes_at(*push, "peer.rsid") == wb;
  }
  std::string links = cbor_diag::of(a.admin->call("connection.list"));
  if (!linked || (links.find("\"relay\": true") != std::string::npos) != via_relay) {
    state.SkipWithError(("link not up as asked: " + links).c_str());
    return;
  }
  bytes peer = cb::map({{"luid", cb::blob(a.uid)},
                        {"ruid", cb::blob(b.uid)},
                        {"rhid", cb::blob(b.host_id)},
                        {"rsid", cb::blob(wb)},
                        {"protocol", cb::text("bench")}});
  bytes args = cb::array({peer, cb::blob(bytes(kPayload, 0x5A))});
  int64_t delivered = 0, busy = 0;
  for (auto _ : state) {
    std::deque<int32_t> ids;
    for (int i = 0; i < kWindow; ++i) ids.push_back(sender->send_request("peer.send", args));
    int accepted = 0;
    for (int32_t id : ids) {
      auto reply = sender->await(nullptr, id, 5000);
      if (reply && !int_at(*reply, "err")) {
        ++accepted;
      } else {
        ++busy;  // 507: the link's output was full; an app would wait for "writable"
      }
    }
    for (int i = 0; i < accepted;) {
      auto frame = receiver->next_push(5000);
      if (!frame) {
        state.SkipWithError("frame lost");
        break;
      }
      if (text_at(*frame, "type") != "frame") continue;
      ++delivered;
      ++i;
    }
  }
  state.SetBytesProcessed(delivered * static_cast<int64_t>(kPayload));
  state.SetItemsProcessed(delivered);
  state.counters["refused_507"] = static_cast<double>(busy);
}
BENCHMARK(BM_PeerSendLink)->ArgName("relay")->Arg(1)->Arg(0)->UseRealTime();

}  // namespace
