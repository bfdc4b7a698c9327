// Round trips from the page's channel through rpc_send to the backend's RPC
// server and back, with a real embedded core (offline) behind the backend:
// "core.status" answered at once, "identity.list" over 50 identities.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "offline_backend.h"
#include "velk/cbor/codec.h"
#include "velk/dashboard/dashboard_app.h"

namespace {

using namespace velk;
using namespace velk::dashboard;

// Counts reply frames; the bench waits for each.
class Page {
 public:
  void push(std::vector<std::uint8_t>) {
    std::lock_guard lock(mutex_);
    ++replies_;
    cv_.notify_all();
  }
  // `n` is a total since the Page was made, not a number of further replies, so a wait whose reply
  // has already arrived returns at once.
  void wait_for(std::uint64_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return replies_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t replies_ = 0;
};

// Any channel name gets a sink into the same Page. The sink captures `this`, so the shell must
// outlive whatever keeps the sink.
class BenchShell final : public ShellHost {
 public:
  explicit BenchShell(Page& page) : page_(page) {}
  std::optional<UiChannelSink> channel(std::string_view) override {
    return UiChannelSink([this](std::vector<std::uint8_t> b) { page_.push(std::move(b)); });
  }
  velk::Result<void, std::string> enable_autostart() override { return {}; }
  velk::Result<void, std::string> create_tray() override { return {}; }
  void adjust_main_window() override {}
  void present_main_window() override {}

 private:
  Page& page_;
};

struct Bench {
  Page page;
  BenchShell shell{page};
  // Declared after `page` and `shell`, so it is destroyed before the objects its sink leads to.
  std::unique_ptr<DashboardApp> app;
  // Runs in step with Page's count: request 1 waits for a total of 1, request 51 for 51. This
  // holds while each request brings exactly one frame and nothing else is pushed.
  std::uint64_t next_id = 1;

  // Set up as the tests' harness sets a backend up, so the bench follows
  // the backend's start-up as it changes.
  Bench() {
    std::string tmpl = "/tmp/velk-bench-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(tmpl.data());
    app = std::make_unique<DashboardApp>(velk::dashboard::testing::offline_backend(root));
    if (!velk::dashboard::testing::setup_and_start(*app, shell)) std::abort();
    std::promise<void> attached;
    app->invoke(ShellInvocation{"rpc_init", {{"channel", "__CHANNEL__:1"}}, nlohmann::json(nullptr),
                                [&](nlohmann::json) { attached.set_value(); }, [&](std::string) { std::abort(); }});
    // The callback sets a local promise by reference, so the constructor must not go on until it
    // has fired.
    attached.get_future().wait();
    // These take ids 1 to 50, each answered before the next is sent, so the first timed request
    // has id 51.
    for (int i = 0; i < 50; ++i) round_trip("identity.create", cbor::Value::array({cbor::Value::text("Bench")}));
  }

  void round_trip(const char* op, cbor::Value args) {
    const std::uint64_t id = next_id++;
    cbor::Map frame;
    frame.emplace_back(cbor::Value::text("op"), cbor::Value::text(op));
    frame.emplace_back(cbor::Value::text("args"), std::move(args));
    frame.emplace_back(cbor::Value::text("id"), cbor::Value::integer(id));
    auto bytes = cbor::encode(cbor::Value::map(std::move(frame))).value();
    // The answer comes as a frame on the channel, so the success callback has nothing to do. A
    // failed send aborts, since wait_for could otherwise block for good.
    app->invoke(ShellInvocation{"rpc_send", nlohmann::json::object(), std::move(bytes), [](nlohmann::json) {},
                                [](std::string) { std::abort(); }});
    page.wait_for(id);
  }
};

// Built on the first call, which each benchmark makes before its timed loop, so the set-up is not
// measured.
Bench& bench() {
  static Bench* b = new Bench();
  return *b;
}

void BM_RpcSendStatus(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) b.round_trip("core.status", cbor::Value::array());
  state.SetItemsProcessed(state.iterations());
}
// Wall time, because the calling thread's CPU time leaves out what it spends asleep in wait_for.
BENCHMARK(BM_RpcSendStatus)->UseRealTime();

void BM_RpcSendIdentityList50(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) b.round_trip("identity.list", cbor::Value::array());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RpcSendIdentityList50)->UseRealTime();

}  // namespace
