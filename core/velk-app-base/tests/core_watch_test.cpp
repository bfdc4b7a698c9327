/*
 * Tests how the state and signals of a core link reach an app, through a signal bus and through a
 * streaming RPC method. A fake core holds the far end of a socket pair, so a test reads the
 * subscription the watch sends, answers it by hand, and decides when the stream ends. Signals and
 * frames arrive from other threads, so the tests wait for a number of lines or frames before
 * comparing them. Subscriptions must be read before they are answered, because each answer carries
 * the id of its request.
 */
#include "velk/app_base/core_watch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "signal_bus_recording_sink.h"
#include "velk/sdk/app.h"
#include "velk/sdk/frame_codec.h"

namespace velk::app_base {
namespace {

using namespace std::chrono_literals;
using testing::reply;
using testing::text;

// Every signal of the bus as "name [args...]" in diagnostic notation. The
// lines outlive the test: the watch's threads may still emit afterwards.
class BusLog {
 public:
  // The listener captures the shared lines and not this object, which may be gone when a late
  // signal arrives.
  explicit BusLog(SignalBus& bus) : lines_(std::make_shared<Lines>()) {
    bus.add_listener([lines = lines_](std::string_view name, std::span<const cbor::Value> args) {
      std::string line(name);
      for (const auto& a : args) line += " " + cbor::diagnostic(a);
      std::lock_guard lock(lines->mutex);
      lines->items.push_back(line);
      lines->cv.notify_all();
    });
  }
  // The first `n` lines, once there are that many (at most 5 s).
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(lines_->mutex);
    lines_->cv.wait_for(lock, 60s, [&] { return lines_->items.size() >= n; });
    const auto& items = lines_->items;
    // After a timeout there may be fewer than n lines; the minimum keeps the range inside the
    // vector, and the caller's comparison then shows what did arrive.
    return std::vector<std::string>(items.begin(), items.begin() + std::min(n, items.size()));
  }
  std::size_t size() {
    std::lock_guard lock(lines_->mutex);
    return lines_->items.size();
  }

 private:
  struct Lines {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> items;
  };
  std::shared_ptr<Lines> lines_;
};

// The core's end of an app link: reads the app's requests and answers its
// "signals" subscriptions by hand.
class FakeCore {
 public:
  FakeCore() {
    // The app link is started on pair[0], while pair[1] stays here as the core's end, read and
    // written directly by the test.
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    core_fd_ = pair[1];
    auto app = sdk::App::start(pair[0], std::nullopt, sdk::Key32Bytes{});
    EXPECT_TRUE(app.ok());
    link = std::make_shared<KernelLink>(std::move(app).value());
  }
  ~FakeCore() {
    // Drops just this object's reference; services made from the link hold their own. Closing the
    // descriptor below is what those see as the core going away.
    link.reset();
    ::close(core_fd_);
  }
  // The id of the next "signals" request (cancellations are skipped).
  uint64_t next_subscription() {
    // Blocks until a matching frame comes. When reading fails it returns 0, which the tests treat
    // as no subscription.
    for (;;) {
      auto frame = sdk::read_frame(core_fd_);
      if (!frame) return 0;
      const cbor::Value* op = frame->find("op");
      if (op != nullptr && op->is_text() && op->as_text() == "signals") {
        return static_cast<uint64_t>(frame->find("id")->as_integer());
      }
    }
  }
  // A failed ASSERT leaves this helper but not the calling test, which goes on to its own checks.
  void send(const cbor::Value& frame) { ASSERT_TRUE(sdk::write_frame(core_fd_, frame).ok()); }
  void signal(uint64_t id, cbor::Value item) { send(reply("sig", id, std::move(item))); }
  // Ends one subscription while the socket stays open, so a test can watch the app subscribe again
  // on the same link.
  void finish(uint64_t id) {
    cbor::Map m;
    m.emplace_back(text("fin"), cbor::Value::integer(id));
    send(cbor::Value::map(std::move(m)));
  }

  std::shared_ptr<KernelLink> link;

 private:
  int core_fd_ = -1;
};

// Test clocks stand still: once a fake core is gone, the watch's retries
// park instead of spinning.
SharedAppServices services_with(std::shared_ptr<KernelLink> link) {
  // Fills in just the login cell and the link. A null link is allowed and stands for an app
  // without a core.
  auto services = std::make_shared<AppServices>();
  services->login = std::make_shared<LoginCell>();
  services->kernel = std::move(link);
  return services;
}

cbor::Value item(std::initializer_list<cbor::Value> values) { return cbor::Value::array(cbor::Array(values)); }

TEST(CoreWatchTest, RelaysCoreSignalsAndFollowsTheSubscription) {
  FakeCore core;
  SignalBus bus;
  BusLog log(bus);
  auto services = services_with(core.link);
  start_core_watch(bus, services, std::make_shared<sdk::ManualClock>());

  uint64_t id = core.next_subscription();
  ASSERT_NE(id, 0u);
  core.signal(id, item({text("peer"), cbor::Value::integer(1), text("x")}));
  // An item must start with a text name. This one is dropped without ending the stream, as the
  // signal after it shows.
  core.signal(id, item({cbor::Value::integer(5)}));  // not a signal: skipped
  core.signal(id, item({text("identity.changed")}));
  // Two of the five lines come from the signals sent above. The other three are the login state
  // and the connection going from false to true, which are announced before the first relayed
  // signal.
  EXPECT_EQ(log.wait_for(5), (std::vector<std::string>{"core.login \"normal\"", "core.connected false",
                                                        "core.connected true", "peer 1 \"x\"",
                                                        "identity.changed"}));
  EXPECT_TRUE(bus.connected());

  // The core ends the stream: false at once, true as the new one comes.
  core.finish(id);
  const uint64_t again = core.next_subscription();
  // A larger id proves that this is a new request and not the finished one read again.
  EXPECT_GT(again, id);
  auto lines = log.wait_for(7);
  // Skips the five lines checked before, leaving the two that the restart added.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end()),
            (std::vector<std::string>{"core.connected false", "core.connected true"}));
}

TEST(CoreWatchTest, LoginChangesAreAnnouncedOnceEach) {
  SignalBus bus;
  BusLog log(bus);
  auto services = services_with(nullptr);
  // Set before the watch starts, so the first announcement must be the current state and not a
  // default.
  services->login->set(LoginState::pending());
  start_core_watch(bus, services, std::make_shared<sdk::ManualClock>());
  // Announced before the relay thread emits anything.
  ASSERT_EQ(log.wait_for(1), std::vector<std::string>{"core.login \"pending\""});
  // Without this wait the relay's two lines could fall among the login lines below, and the
  // expected order would depend on timing.
  log.wait_for(3);  // the relay: connected false, then no link

  // Setting an equal state again is silent. Denied "A" and denied "B" differ in their reason, so
  // both are announced although the lines look alike. Five calls thus add three lines to the first
  // three, six in all.
  services->login->set(LoginState::pending());
  services->login->set(LoginState::denied("A"));
  services->login->set(LoginState::denied("B"));
  services->login->set(LoginState::normal());
  services->login->set(LoginState::normal());
  EXPECT_EQ(log.wait_for(6), (std::vector<std::string>{"core.login \"pending\"", "core.connected false",
                                                        "core.error \"kernel unavailable\"",
                                                        "core.login \"denied\"", "core.login \"denied\"",
                                                        "core.login \"normal\""}));
  EXPECT_EQ(log.size(), 6u);
  EXPECT_EQ(bus.login(), LoginState::normal());
  EXPECT_FALSE(bus.connected());
}

TEST(CoreWatchTest, ACoreStateStoresTheDeniedReason) {
  SignalBus bus;
  // The bus signal names just the state, so the reason has to be read back from the bus itself.
  on_core_login(bus, LoginState::denied("B"));
  EXPECT_EQ(bus.login(), LoginState::denied("B"));
}

TEST(CoreWatchTest, APoisonedLinkEndsTheRelayWithKernelUnavailable) {
  auto link = std::make_shared<KernelLink>(nullptr);
  try {
    auto guard = link->lock();
    // Leaving the scope by an exception while the guard is held is what poisons the link; a normal
    // unlock would not.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(link->poisoned());
  SignalBus bus;
  BusLog log(bus);
  sdk::ManualClock clock;
  // Runs on this thread, so the test also shows that the relay returns when the link cannot be
  // used, instead of retrying.
  relay_core_signals(bus, services_with(link), clock);
  EXPECT_EQ(log.wait_for(2),
            (std::vector<std::string>{"core.connected false", "core.error \"kernel unavailable\""}));
}

TEST(CoreSignalsMethodTest, StreamsConnectedThenEachCoreSignal) {
  FakeCore core;
  auto server = sdk::RpcServer::create();
  register_core_signals(server, services_with(core.link), "core.signals",
                        std::make_shared<sdk::ManualClock>());
  auto sink = std::make_shared<testing::RecordingSink>();
  const uint64_t session = server->open_session();
  // The 9 is the caller's request id. The answers below carry it, while the subscription to the
  // core has an id of its own.
  server->handle_frame(testing::request("core.signals", 9), sink, nullptr, session);

  const uint64_t id = core.next_subscription();
  core.signal(id, item({text("peer"), cbor::Value::boolean(true)}));
  // The frames come from another thread and the sink is polled here, so this loop gives them up to
  // a minute.
  for (int i = 0; i < 6000 && sink->frames().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  const auto frames = sink->frames();
  ASSERT_EQ(frames.size(), 3u);
  // A subscriber gets the disconnected state first and then the change to connected, so it need
  // not ask for the state separately.
  EXPECT_EQ(frames[0], reply("sig", 9, item({text("core.connected"), cbor::Value::boolean(false)})));
  EXPECT_EQ(frames[1], reply("sig", 9, item({text("core.connected"), cbor::Value::boolean(true)})));
  EXPECT_EQ(frames[2], reply("sig", 9, item({text("peer"), cbor::Value::boolean(true)})));
}

TEST(CoreSignalsMethodTest, WithoutALinkTheCallFailsWith500) {
  auto server = sdk::RpcServer::create();
  register_core_signals(server, services_with(nullptr), "core.signals");
  auto sink = std::make_shared<testing::RecordingSink>();
  server->handle_frame(testing::request("core.signals", 4), sink, nullptr, server->open_session());
  for (int i = 0; i < 6000 && sink->frames().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  const auto frames = sink->frames();
  ASSERT_EQ(frames.size(), 2u);
  // Even without a link the stream opens with the disconnected state; the error frame then ends
  // the call under the same id, 4.
  EXPECT_EQ(frames[0], reply("sig", 4, item({text("core.connected"), cbor::Value::boolean(false)})));
  EXPECT_EQ(frames[1], sdk::error_frame(4, 500, "kernel unavailable"));
}

}  // namespace
}  // namespace velk::app_base
