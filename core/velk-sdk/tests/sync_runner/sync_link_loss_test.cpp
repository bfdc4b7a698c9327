// The sync event loop over the application's real app link to an embedded
// core: when the in-process link breaks, the link logs in again on the
// core's socket, core calls work again, the peer comes back online and sync
// goes on with it.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "../core_script.h"
#include "../socket_core.h"
#include "../sync_engine/sync_pair.h"
#include "velk/sdk/sync_runner/sync_app_link.h"
#include "velk/sdk/sync_runner/sync_event_loop.h"

namespace velk::sdk {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// What one core was asked to send to peers: the op of every peer.send frame.
class PeerSends {
 public:
  void add(int core, std::string op) {
    std::lock_guard lock(mutex_);
    ops_.emplace_back(core, std::move(op));
  }
  bool has(int core, const std::string& op) {
    std::lock_guard lock(mutex_);
    for (const auto& [c, o] : ops_) {
      if (c == core && o == op) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> ops_;
};

// A core's answers to the sync loop's calls: an empty identity list, and
// every peer.send delivered (and recorded).
void answer(int fd, const cbor::Value& req, int core, PeerSends& sends) {
  const cbor::Value* op = req.find("op");
  if (op == nullptr || !op->is_text()) return;
  if (op->as_text() == "peer.send") {
    const cbor::Value* args = req.find("args");
    if (args != nullptr && args->is_array() && args->as_array().size() == 2 && args->as_array()[1].is_bytes()) {
      auto frame = cbor::decode(args->as_array()[1].as_bytes());
      const cbor::Value* inner = frame ? frame->find("op") : nullptr;
      if (inner != nullptr && inner->is_text()) sends.add(core, inner->as_text());
    }
  }
  FakeCore::send(fd, CoreScript::ack(req, op->as_text() == "identity.list" ? A({}) : cbor::Value::null()));
}

cbor::Value peer_online() {
  return M({{"type", T("peer")},
            {"peer", M({{"luid", B(Bytes(32, 1))}, {"ruid", B(Bytes(32, 2))}, {"rhid", B(Bytes(32, 3))},
                        {"rsid", B(Bytes(32, 4))}, {"protocol", T("notes")}, {"online", cbor::Value::boolean(true)}})}});
}

bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 12000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(SyncLinkLoss, SyncGoesOnAfterTheEmbeddedLinkIsLostAndMadeAgain) {
  char pattern[] = "/tmp/velk-sync-link-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  const std::string socket = (dir / "core.sock").string();
  PeerSends sends;
  FakeCore socket_core;
  SocketCore server(socket, [&](int fd, int) {
    ASSERT_TRUE(socket_core.approve(fd));
    FakeCore::send(fd, peer_online());  // the core tells a logged-in app who is online
    while (auto req = FakeCore::receive(fd)) answer(fd, *req, 1, sends);
  });
  CoreScript embedded([&](int fd, const cbor::Value& req) { answer(fd, req, 0, sends); });

  ConnectOptions o;
  o.credential = generate_signing_key();
  o.protocols = {"notes"};
  o.clock = std::make_shared<ManualClock>(true);
  auto app = App::connect_fd(embedded.app_fd(), "probe", o, socket);
  ASSERT_TRUE(app.ok()) << app.error().message();
  auto link = std::make_shared<KernelLink>(std::move(app).value());

  Executor runtime{2, 200ms};
  auto conn = document::sqlite::open_plain_ds(temp_db("link-loss")).value();
  auto store = std::make_shared<document::DocumentStore>(std::make_shared<document::sqlite::SqlitePersistence>(conn));
  SyncOptions options;
  options.runtime = &runtime;
  options.roots = [](const Bytes&) { return std::vector<document::Hash>{}; };
  auto assembled = assemble_sync_runner(std::make_shared<KernelAppLink>(link), "notes", store, std::move(options),
                                        SyncRunnerSetup{});
  std::thread loop([&] { assembled.loop->run(); });

  ASSERT_TRUE(wait_for([&] { return embedded.approved.load(); }));
  FakeCore::send(embedded.pair.b, peer_online());
  EXPECT_TRUE(wait_for([&] { return sends.has(0, "document.discover") && sends.has(0, "signals"); }));

  // The embedded core's end of the stream goes: a read error for the link.
  ::shutdown(embedded.pair.b, SHUT_WR);
  EXPECT_TRUE(wait_for([&] { return sends.has(1, "document.discover") && sends.has(1, "signals"); }))
      << "sync did not go on over the link made again";
  {
    auto guard = link->lock();
    ASSERT_TRUE(guard);
    EXPECT_TRUE((**guard)->identity_list().ok());
  }

  assembled.runner.threads->request_stop();
  assembled.loop->state().doorbell()->ring();
  loop.join();
  EXPECT_TRUE(assembled.runner.threads->wait_ended(20s));
  server.stop();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velk::sdk
