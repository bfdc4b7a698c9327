// RPC round trips through RpcClient to an in-process RpcServer over a socket
// pair, and request frames per second through RpcServer with 8 sessions.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "velk/sdk/app.h"

#include "velk/sdk/frame_codec.h"
#include "velk/sdk/rpc_client.h"
#include "velk/sdk/rpc_server.h"

namespace {

using namespace velk;
using namespace velk::sdk;

cbor::Value text(const char* s) { return cbor::Value::text(s); }

// Client and server threads on the two ends of a socket pair.
class Loopback {
 public:
  // The reading sides get duplicated descriptors of their own, while fds[0] and fds[1] go to the
  // two FrameWriters. The destructor closes only the duplicates. Both threads start last because
  // their loops use client, server_, server_sink_ and session_, which must be set by then.
  Loopback() {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    client_read_ = ::dup(fds[0]);
    server_read_ = ::dup(fds[1]);
    client = RpcClient::create_for_writer(std::make_shared<FrameWriter>(fds[0]));
    server_sink_ = std::make_shared<FrameWriter>(fds[1]);
    server_ = RpcServer::create();
    server_->register_method("version", [](RpcRequest, Reply reply) { reply.ok(text("0.2.1")); });
    session_ = server_->open_session();
    // Replies reach a waiting request only through this loop, which ends when read_frame gives no
    // frame.
    client_thread_ = std::thread([this] {
      while (auto f = read_frame(client_read_)) client->dispatch_frame(std::move(f).value());
    });
    server_thread_ = std::thread([this] {
      while (auto f = read_frame(server_read_)) server_->handle_frame(std::move(f).value(), server_sink_, nullptr, session_);
    });
  }
  // Shutdown acts on the socket itself, not on one descriptor, so it wakes a read blocked in
  // either thread and lets the joins return. Closing waits until after the joins, or a thread
  // could still be reading a descriptor number that has been closed and reused.
  ~Loopback() {
    ::shutdown(client_read_, SHUT_RDWR);
    ::shutdown(server_read_, SHUT_RDWR);
    client_thread_.join();
    server_thread_.join();
    ::close(client_read_);
    ::close(server_read_);
  }
  std::shared_ptr<RpcClient> client;

 private:
  int client_read_;
  int server_read_;
  std::shared_ptr<FrameWriter> server_sink_;
  std::shared_ptr<RpcServer> server_;
  uint64_t session_;
  std::thread client_thread_;
  std::thread server_thread_;
};

void BM_RpcClientRoundTrip(benchmark::State& state) {
  Loopback link;
  for (auto _ : state) {
    // One request is outstanding at a time, so this measures latency, not pipelined throughput.
    auto reply = link.client->request("version", cbor::Value::array());
    if (!reply) state.SkipWithError(reply.error().message().c_str());
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
// Real time, because the server's share of the work runs on other threads and this thread's CPU
// time would miss it.
BENCHMARK(BM_RpcClientRoundTrip)->UseRealTime();

// `version` round trips to a real core: set VELK_CORE to the velk-core
// program; the core runs in a temporary directory on a Unix socket.
void BM_RpcClientRoundTripRealCore(benchmark::State& state) {
  const char* core_bin = std::getenv("VELK_CORE");
  if (core_bin == nullptr) {
    state.SkipWithError("VELK_CORE not set");
    // After SkipWithError the loop body does not run.
    for (auto _ : state) {
    }
    return;
  }
  // A writable array, since mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/velk-bench-sdk-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const std::string socket = (dir / "core.sock").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child leaves through _exit so that it never returns into the benchmark or runs the
    // parent's exit handlers.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    const std::string transport = "unix:" + socket;
    ::execl(core_bin, core_bin, "-n", "-b", "-l", "-p", "0", "-t", transport.c_str(), nullptr);
    ::_exit(127);
  }
  // Waits at most 500 * 10 ms = 5 s for the socket file. A timeout is not reported here:
  // connect_socket below gives the error.
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ConnectOptions options;
  options.credential = generate_signing_key();
  options.admin = true;
  auto app = App::connect_socket(socket, "bench", options);
  if (!app) {
    state.SkipWithError(app.error().message().c_str());
  } else {
    for (auto _ : state) {
      auto reply = (*app)->rpc()->request("version", cbor::Value::array());
      if (!reply) state.SkipWithError(reply.error().message().c_str());
      benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations());
  }
  // Overwriting the result lets go of this function's App while the core is still running. The
  // directory is removed only after waitpid, when the core can no longer write to it.
  app = err(SdkError::disconnected());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RpcClientRoundTripRealCore)->UseRealTime();

// Takes replies without encoding or writing them, which keeps socket cost out of the server
// benchmark.
class CountingSink final : public FrameSink {
 public:
  Result<void, SdkError> send(const cbor::Value&) override {
    count.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  std::atomic<uint64_t> count{0};
};

// A local static is initialised once even when all eight threads arrive together, so they share
// one server and its contention is measured.
std::shared_ptr<RpcServer> shared_server() {
  static auto server = [] {
    auto s = RpcServer::create();
    s->register_method("version", [](RpcRequest, Reply reply) { reply.ok(cbor::Value::text("0.2.1")); });
    return s;
  }();
  return server;
}

// Each benchmark thread is one session handing request frames to the server.
void BM_RpcServerFrames8Sessions(benchmark::State& state) {
  auto server = shared_server();
  auto sink = std::make_shared<CountingSink>();
  const uint64_t session = server->open_session();
  uint64_t id = 0;
  for (auto _ : state) {
    cbor::Map m;
    m.emplace_back(text("op"), text("version"));
    m.emplace_back(text("args"), cbor::Value::array());
    m.emplace_back(text("id"), cbor::Value::integer(++id));
    // Nothing here waits for the reply: the time is that of handle_frame itself.
    server->handle_frame(cbor::Value::map(std::move(m)), sink, nullptr, session);
  }
  server->close_session(session);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RpcServerFrames8Sessions)->Threads(8)->UseRealTime();

}  // namespace
