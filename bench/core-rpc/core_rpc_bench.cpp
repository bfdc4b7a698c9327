// `version` round trips over the core's Unix socket: one app alone, and ten
// apps each with a request in flight at once.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "app_client.h"
#include "core_process.h"

namespace {

using velk_test::app_client;
using velk_test::core_process;

// Times `version` requests against a core started as a separate process. Each benchmark builds its
// own running_core, whose constructor waits until the log shows the Unix socket transport, because
// app() connects to that socket right away. Apps log in before the timed loop.
struct running_core {
  running_core() {
    // The final 0 keeps a VELK_BUILD_DIR already set in the environment.
    setenv("VELK_BUILD_DIR", VELK_BENCH_BUILD_DIR, 0);
    process.start({"-Q", "-t", "unix:" + (process.dir() / "c.sock").string()});
    process.wait_for_log("App transport: unix:");
  }
  std::unique_ptr<app_client> app(const std::string& name) {
    int fd = app_client::connect_unix((process.dir() / "c.sock").string());
    auto client = std::make_unique<app_client>(fd, fd, name);
    client->login();
    return client;
  }
  core_process process;
};

void BM_VersionOneApp(benchmark::State& state) {
  running_core core;
  auto app = core.app("bench");
  for (auto _ : state) {
    int32_t id = app->send_request("version");
    if (!app->await("ack", id)) state.SkipWithError("no reply");
  }
  state.SetItemsProcessed(state.iterations());
}
// The core works in another process, so this process's CPU time would miss it; wall time counts
// it.
BENCHMARK(BM_VersionOneApp)->UseRealTime();

void BM_VersionTenApps(benchmark::State& state) {
  running_core core;
  std::vector<std::unique_ptr<app_client>> apps;
  for (int i = 0; i < 10; ++i) apps.push_back(core.app("bench" + std::to_string(i)));
  std::vector<int32_t> ids(apps.size());
  for (auto _ : state) {
    // All ten requests go out before the first reply is awaited, so one pass counts as ten items.
    for (size_t i = 0; i < apps.size(); ++i) ids[i] = apps[i]->send_request("version");
    for (size_t i = 0; i < apps.size(); ++i) {
      if (!apps[i]->await("ack", ids[i])) state.SkipWithError("no reply");
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(apps.size()));
}
BENCHMARK(BM_VersionTenApps)->UseRealTime();

}  // namespace
