// peer.send app -> core -> core -> app between two running cores: the apps
// on both ends and the measured loop, shared by the benchmarks that link the
// cores in different ways. Each iteration sends a window of requests, then
// waits until every accepted frame has arrived at the far app.
#pragma once

#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <string>

#include "app_client.h"
#include "cbor_build.h"

namespace velk_bench {

using velk_test::app_client;
using velk_test::bytes;
namespace cb = velk_test::cb;

// An approved app of protocol "bench" holding `uid`, logged in on the core
// serving `socket_path` and approved by that core's `admin`.
inline std::unique_ptr<app_client> bench_app(app_client& admin, const std::string& socket_path, const bytes& uid,
                                             const std::string& name, bytes* wsid) {
  int fd = app_client::connect_unix(socket_path);
  auto client = std::make_unique<app_client>(fd, fd, name);
  velk_test::login_result r = client->login({"bench"}, false);
  // A core started with -Q approved it at login (and login took the ready
  // signal); otherwise the admin approves it now.
  if (r.status != "approved") {
    admin.call("app.approve", cb::array({cb::blob(r.app_id)}));
    client->read_frame();  // approved
    client->read_frame();  // ready
  }
  admin.call("app.grantIdentity", cb::array({cb::blob(r.app_id), cb::blob(uid)}));
  admin.call("app.setContacts", cb::array({cb::blob(r.app_id), cb::blob(uid), cb::map({{"mode", cb::text("all")}})}));
  client->send_frame(cb::map({{"ready", cb::boolean(true)}}));
  *wsid = r.app_id;
  return client;
}

// Whether the sender's app heard of the receiver's app within the time: the
// link between the cores runs.
inline bool await_peer(app_client& sender, const bytes& receiver_wsid, int timeout_ms = 20000) {
  for (int waited = 0; waited < timeout_ms; waited += 200) {
    auto push = sender.next_push(200);
    if (push && velk_test::text_at(*push, "type") == "peer" && velk_test::bytes_at(*push, "peer.rsid") == receiver_wsid) {
      return true;
    }
  }
  return false;
}

struct peer_send_target {
  bytes luid, ruid, rhid, rsid;
};

// The measured loop: windows of `window` peer.send requests of `size` bytes.
inline void measure_peer_send(benchmark::State& state, app_client& sender, app_client& receiver,
                              const peer_send_target& to, size_t size, int window = 64) {
  bytes peer = cb::map({{"luid", cb::blob(to.luid)},
                        {"ruid", cb::blob(to.ruid)},
                        {"rhid", cb::blob(to.rhid)},
                        {"rsid", cb::blob(to.rsid)},
                        {"protocol", cb::text("bench")}});
  bytes args = cb::array({peer, cb::blob(bytes(size, 0x5A))});
  int64_t delivered = 0, busy = 0;
  for (auto _ : state) {
    std::deque<int32_t> ids;
    for (int i = 0; i < window; ++i) ids.push_back(sender.send_request("peer.send", args));
    int accepted = 0;
    for (int32_t id : ids) {
      auto reply = sender.await(nullptr, id, 5000);
      if (reply && !velk_test::int_at(*reply, "err")) {
        ++accepted;
      } else {
        ++busy;  // 507: the link's output was full; an app would wait for "writable"
      }
    }
    for (int i = 0; i < accepted;) {
      auto frame = receiver.next_push(5000);
      if (!frame) {
        state.SkipWithError("frame lost");
        return;
      }
      if (velk_test::text_at(*frame, "type") != "frame") continue;
      ++delivered;
      ++i;
    }
  }
  state.SetBytesProcessed(delivered * static_cast<int64_t>(size));
  state.SetItemsProcessed(delivered);
  state.counters["refused_507"] = static_cast<double>(busy);
}

}  // namespace velk_bench
