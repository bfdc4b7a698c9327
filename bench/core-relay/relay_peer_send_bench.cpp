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

// An approved app of protocol "bench" holding the device's identity.
std::unique_ptr<app_client> bench_app(relay_device& d, const std::string& name, bytes* wsid) {
  int fd = app_client::connect_unix(d.core->socket_path());
  auto client = std::make_unique<app_client>(fd, fd, name);
  login_result r = client->login({"bench"}, false);
  d.admin->call("app.approve", cb::array({cb::blob(r.app_id)}));
  client->read_frame();
  client->read_frame();
  d.admin->call("app.grantIdentity", cb::array({cb::blob(r.app_id), cb::blob(d.uid)}));
  d.admin->call("app.setContacts",
                cb::array({cb::blob(r.app_id), cb::blob(d.uid), cb::map({{"mode", cb::text("all")}})}));
  client->send_frame(cb::map({{"ready", cb::boolean(true)}}));
  *wsid = r.app_id;
  return client;
}

void BM_PeerSendLink(benchmark::State& state) {
  const bool via_relay = state.range(0) != 0;
  setenv("VELK_BUILD_DIR", VELK_BENCH_BUILD_DIR, 0);
  test_relay relay;
  relay_device a, b;
  if (!relay.ready() || !a.start(relay.endpoint(), "a", 2) || !b.start(relay.endpoint(), "b", 3)) {
    state.SkipWithError("relay or cores did not come up");
    return;
  }
  auto transport = [&](const relay_device& s) {
    return via_relay ? "relay://" + relay.endpoint() : "velk://127.0.0.1:" + std::to_string(s.port);
  };
  a.admin->call("identity.contact.import", cb::array({cb::blob(identity_doc(b.uid, "b", {b.pubkey}, b.host_id, transport(b)))}));
  a.admin->call("identity.contact.add", cb::array({cb::blob(a.uid), cb::blob(b.uid)}));
  b.admin->call("identity.contact.import", cb::array({cb::blob(identity_doc(a.uid, "a", {a.pubkey}, a.host_id, transport(a)))}));
  b.admin->call("identity.contact.add", cb::array({cb::blob(b.uid), cb::blob(a.uid)}));
  bytes wa, wb;
  auto sender = bench_app(a, "sender", &wa);
  auto receiver = bench_app(b, "receiver", &wb);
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
