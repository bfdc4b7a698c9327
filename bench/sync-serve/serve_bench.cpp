// The cost of serving peers, on one node over a ds.db of its own:
//   BM_PullOneEntry/<docs>      "document.pull" [root, 0, {limit: 1}] of a
//                               tree of <docs> documents (the root and its
//                               children), as a hostile peer asks it again
//                               and again; ms per pull.
//   BM_PullUpToDate/<docs>      the same tree pulled from its head, as an
//                               honest peer that is up to date asks it.
//   BM_PullSmallTree            a tree of 3 documents pulled whole.
//   BM_DiscoverBehindPulls/<n>  an honest peer's "document.discover" while
//                               <n> hostile peers keep pulling one entry of
//                               a tree of 601 documents; median and longest
//                               wait in ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync_pair.h"
#include "velk/document/store_ops/add.h"

namespace {

using namespace velk;
using namespace velk::sdk;
using namespace velk::sdk::testing;
using document::Hash;
using Clock = std::chrono::steady_clock;

cbor::Value hash_value(const Hash& h) { return cbor::Value::bytes(Bytes(h.bytes().begin(), h.bytes().end())); }

// Hands the first frame sent to it to whoever waits.
class Answer final : public FrameSink {
 public:
  Result<void, SdkError> send(const cbor::Value&) override {
    std::lock_guard lock(mutex_);
    done_ = true;
    cv_.notify_all();
    return {};
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

// A node serving its notes to peers; each peer a session of its own.
struct Server {
  SyncNode node{0xa1, "bench-serve"};
  Hash root;
  std::vector<uint64_t> sessions;

  Server(int documents, int peers) {
    node.store->check_write_rules = false;
    for (int p = 0; p < peers; ++p) {
      PeerAddress peer = make_peer(0xa1, static_cast<uint8_t>(0x10 + p), "notes");
      peer.luid = node.uid;
      node.loop.handle_app_event(online(peer));
      const uint64_t session = *node.loop.link_session_id(peer);
      (*node.peer_sessions->lock_or_panic("peer sessions poisoned"))[session] = peer;
      sessions.push_back(session);
    }
    root = note(std::nullopt);
    for (int i = 1; i < documents; ++i) note(root);
  }
  // A note every peer may see.
  Hash note(std::optional<Hash> parent) {
    static int n = 0;
    document::Document d;
    d.set("uid", cbor::Value::bytes(node.uid));
    d.set("title", cbor::Value::text(fmt::format("n{}", ++n)));
    cbor::Map users;
    for (int p = 0; p < 16; ++p) {
      users.emplace_back(cbor::Value::text(hex_encode(Bytes(32, static_cast<uint8_t>(0x10 + p)))),
                         cbor::Value::boolean(true));
    }
    d.set("share", cbor::Value::map({{cbor::Value::text("users"), cbor::Value::map(std::move(users))}}));
    if (parent) d.set("parent", hash_value(*parent));
    return document::add(*node.store, "note", d, node.uid).value();
  }
  // One request of the peer on `session`, waited for.
  void call(uint64_t session, const std::string& op, cbor::Value args) {
    auto answer = std::make_shared<Answer>();
    node.loop.server_for("notes")->handle_frame(
        cbor::Value::map({{cbor::Value::text("op"), cbor::Value::text(op)},
                          {cbor::Value::text("args"), std::move(args)},
                          {cbor::Value::text("id"), cbor::Value::integer(1)}}),
        answer, nullptr, session);
    answer->wait();
  }
  cbor::Value pull_args(int64_t since, std::optional<int> limit) {
    cbor::Array args{hash_value(root), cbor::Value::integer(since)};
    if (limit) args.push_back(cbor::Value::map({{cbor::Value::text("limit"), cbor::Value::integer(*limit)}}));
    return cbor::Value::array(std::move(args));
  }
};

void BM_PullOneEntry(benchmark::State& state) {
  Server server(static_cast<int>(state.range(0)), 1);
  for (auto _ : state) server.call(server.sessions[0], "document.pull", server.pull_args(0, 1));
}
BENCHMARK(BM_PullOneEntry)->Arg(601)->Arg(2001)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PullUpToDate(benchmark::State& state) {
  Server server(static_cast<int>(state.range(0)), 1);
  const int64_t head = server.node.store->persistence->log_received_after(0).value().back().received_at;
  for (auto _ : state) server.call(server.sessions[0], "document.pull", server.pull_args(head, std::nullopt));
}
BENCHMARK(BM_PullUpToDate)->Arg(2001)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PullSmallTree(benchmark::State& state) {
  Server server(3, 1);
  for (auto _ : state) server.call(server.sessions[0], "document.pull", server.pull_args(0, std::nullopt));
}
BENCHMARK(BM_PullSmallTree)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DiscoverBehindPulls(benchmark::State& state) {
  const int hostile = static_cast<int>(state.range(0));
  Server server(601, hostile + 1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> pullers;
  for (int p = 1; p <= hostile; ++p) {
    pullers.emplace_back([&, p] {
      while (!stop) server.call(server.sessions[static_cast<std::size_t>(p)], "document.pull", server.pull_args(0, 1));
    });
  }
  std::vector<double> waits;
  for (auto _ : state) {
    const auto start = Clock::now();
    server.call(server.sessions[0], "document.discover", cbor::Value::array({cbor::Value::integer(0)}));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    waits.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  stop = true;
  for (auto& t : pullers) t.join();
  std::sort(waits.begin(), waits.end());
  state.counters["median_ms"] = waits[waits.size() / 2];
  state.counters["max_ms"] = waits.back();
}
BENCHMARK(BM_DiscoverBehindPulls)->Arg(0)->Arg(12)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
