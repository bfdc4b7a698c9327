// One "directory.find" round trip through the directory client to the test
// directory on loopback.
#include <benchmark/benchmark.h>

#include <thread>

#include "directory_server.h"
#include "velk/cbor/codec.h"
#include "velk/dashboard/directory/directory_client.h"
#include "velk/dashboard/directory/directory_format.h"

namespace {

namespace dir = velk::dashboard::directory;
using velk::cbor::Value;

void BM_DirectoryFind(benchmark::State& state) {
  auto server = velk::directory_server::DirectoryServer::start({});
  if (!server) {
    state.SkipWithError("directory did not start");
    return;
  }
  dir::DirectoryClientOptions options;
  // The port is asked of the running server, so it must be up before the URL is built.
  options.url = "ws://127.0.0.1:" + std::to_string((*server)->port()) + "/";
  // Declared after `server`, so the client is destroyed first, while the directory still runs.
  auto client = dir::DirectoryClient::start(std::move(options), nullptr);
  while (!client->connected()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (auto _ : state) {
    // Nothing here registers an entry, so the request asks a freshly started directory for a name
    // this benchmark never added.
    auto found = client->rpc()->request(dir::kOpFind, Value::array({Value::text("nobody")}));
    if (!found) state.SkipWithError("find failed");
  }
}
// Wall time counts the wait for the reply, which the calling thread's CPU time would miss.
BENCHMARK(BM_DirectoryFind)->UseRealTime();

}  // namespace
