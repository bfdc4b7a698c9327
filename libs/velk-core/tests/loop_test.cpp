#include "velk/core/loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "fake_pool.h"
#include "test_support.h"
#include "velk/core/clock.h"
#include "velk/core/events.h"
#include "velk/core/socket_errors.h"

namespace {

using velk_test::fake_pool;

int64_t g_wall = 1000;
uint64_t g_mono = 1;

// ICE that wants to be polled at once, so each turn waits only 5 ms.
class eager_ice final : public velk_ice {
 public:
  int init(const char*, uint16_t) override { return 0; }
  bool present() const override { return true; }
  int deadline_ms() const override { return 0; }
  void poll() override { ++polls; }
  int start_stun_server(uint16_t) override { return -1; }
  uint16_t stun_server_port() const override { return 0; }
  int polls = 0;
};

class flow_apps final : public velk_app_server {
 public:
  int stdio_prepare() override { return 0; }
  int add_transport(const std::string&) override { return 0; }
  int start_transports() override { return 0; }
  void start_legacy(uint16_t) override {}
  bool output_backpressure() override { return std::exchange(pressure, false); }
  bool output_drained() override { return drained; }
  void drop_stalled(int64_t now) override { stall_checks.push_back(now); }
  void signal_admins(const char*) override {}
  void serve(const velk_poll_set&) override { order.push_back("apps served"); }
  void flush_output() override { order.push_back("apps flushed"); }
  bool pressure = false;
  std::vector<std::string> order;
  bool drained = false;
  std::vector<int64_t> stall_checks;
};

// A listen socket whose descriptor is always ready: a socket that was never
// put into listening state, so every accept() fails.
class broken_listener final : public velk_listen_socket {
 public:
  broken_listener() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {}
  ~broken_listener() override { close(fd_); }
  void open(uint16_t, bool, bool) override {}
  void collect(velk_poll_set& set) override { set.add(fd_, POLLIN); }
  void serve(const velk_poll_set& set) override {
    if (set.ready(fd_) != 0) velk_accept_logged(fd_, "on accept");
  }
  std::string describe(int fd) const override { return fd == fd_ ? "velk server sock" : ""; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct loop_fixture : ::testing::Test {
  loop_fixture() {
    velk_clock_set({[] { return g_wall; }, [] { return g_mono; }});
    velk_event_queue_reset();
    core = velk_test::make_core();
    auto ice_owned = std::make_unique<eager_ice>();
    ice = ice_owned.get();
    core->services.ice = std::move(ice_owned);
    auto apps_owned = std::make_unique<flow_apps>();
    apps = apps_owned.get();
    core->services.apps = std::move(apps_owned);
    auto pool_owned = std::make_unique<fake_pool>(3);
    pool = pool_owned.get();
    core->services.pool = std::move(pool_owned);
  }
  ~loop_fixture() override { velk_clock_use_system(); }
  velk_test::log_capture log;
  std::unique_ptr<velk_core> core;
  eager_ice* ice;
  flow_apps* apps;
  fake_pool* pool;
};

TEST(LoopTimeout, ClampedBetween5And100Ms) {
  const std::tuple<bool, int, int> cases[] = {
      {false, 0, 100}, {true, 0, 5}, {true, 4, 5},     {true, 5, 5},
      {true, 50, 50},  {true, 99, 99}, {true, 100, 100}, {true, 250, 100},
  };
  for (const auto& [ice, deadline, expected] : cases) {
    EXPECT_EQ(velk_loop_timeout_ms(ice, deadline), expected) << ice << " " << deadline;
  }
}

// Ticks follow the wall clock: at once on the first turn, then only when the
// second changes, and a stall of several seconds counts one tick.
TEST_F(loop_fixture, TicksAtMostOncePerWallClockSecond) {
  velk_loop loop(core.get());
  ASSERT_TRUE(loop.turn());
  EXPECT_EQ(velk_core_time(core.get()), 1u);
  ASSERT_TRUE(loop.turn());
  EXPECT_EQ(velk_core_time(core.get()), 1u);
  g_wall += 5;
  ASSERT_TRUE(loop.turn());
  ASSERT_TRUE(loop.turn());
  EXPECT_EQ(velk_core_time(core.get()), 2u);
  EXPECT_EQ(apps->stall_checks, (std::vector<int64_t>{g_wall - 5, g_wall}));
  EXPECT_EQ(ice->polls, 4);  // the ICE poll runs every turn
}

TEST_F(loop_fixture, DrainsEventsInOneTurn) {
  velk_connection* c = pool->put(2, {});
  for (int i = 0; i < 3; ++i) {
    velk_core_event e{0, c};
    velk_event_push(&e);
  }
  velk_loop loop(core.get());
  ASSERT_TRUE(loop.turn());
  EXPECT_EQ(pool->calls, (std::vector<std::string>{"data 2", "data 2", "data 2"}));
  EXPECT_EQ(velk_event_pop(), nullptr);
}

// The pool pauses the connection whose input filled an app's queue; the loop
// lets them all be read again once every app has drained, and a flag raised
// elsewhere pauses nobody.
TEST_F(loop_fixture, PausedReadsResumeOnceTheAppsHaveDrained) {
  velk_loop loop(core.get());
  apps->pressure = true;
  ASSERT_TRUE(loop.turn());
  EXPECT_TRUE(pool->calls.empty());
  pool->paused = true;
  ASSERT_TRUE(loop.turn());  // queues still above the low mark
  EXPECT_TRUE(pool->calls.empty());
  apps->drained = true;
  ASSERT_TRUE(loop.turn());
  EXPECT_EQ(pool->calls, (std::vector<std::string>{"resume"}));
  ASSERT_TRUE(loop.turn());
  EXPECT_EQ(pool->calls, (std::vector<std::string>{"resume"}));
}

// accept() failures come from outside; they are logged (throttled) and the
// loop keeps turning. The always-ready descriptor also makes the loop spin,
// which the once-a-second report names.
TEST_F(loop_fixture, AcceptFailuresAreLoggedAndBusyLoopIsReported) {
  auto listener_owned = std::make_unique<broken_listener>();
  int fd = listener_owned->fd();
  core->services.listener = std::move(listener_owned);
  velk_loop loop(core.get());
  for (int i = 0; i < 301; ++i) ASSERT_TRUE(loop.turn());
  g_mono += 1000;
  ASSERT_TRUE(loop.turn());
  EXPECT_TRUE(log.contains("on accept: Invalid argument (errno=22, #1); continuing\n"));
  EXPECT_TRUE(log.contains("on accept: Invalid argument (errno=22, #100); continuing\n"));
  EXPECT_FALSE(log.contains("#6)"));
  EXPECT_TRUE(log.contains("[loop] 302 iters/s: sel>0=302 sel0=0 sel<0=0, ICE tight=302 (min raw=0ms)\n"));
  EXPECT_TRUE(log.contains("[loop-fd] fd=" + std::to_string(fd) + " ready 302/302 iters — velk server sock\n"));
}

// Services that note when they are served; all share one ready descriptor.
std::vector<std::string> g_served;
template <typename Service>
class noting final : public Service {
 public:
  noting(const char* name, int fd) : name_(name), fd_(fd) {}
  void collect(velk_poll_set& set) override { set.add(fd_, POLLIN); }
  void serve(const velk_poll_set& set) override {
    if (set.readable(fd_)) g_served.push_back(name_);
  }

 private:
  const char* name_;
  int fd_;
};

struct noting_discovery : velk_local_discovery {
  void setup() override {}
};
struct noting_dht : velk_dht {
  int init(uint16_t) override { return 0; }
  int bootstrap(const char*, uint16_t) override { return 0; }
  bool running() const override { return true; }
  void periodic() override { g_served.push_back("dht periodic"); }
};
struct noting_relays : velk_relay_clients {
  void add_configured() override {}
  bool empty() const override { return false; }
  void add(const char*) override {}
  std::vector<std::string> endpoints() const override { return {}; }
};
struct noting_listener : velk_listen_socket {
  void open(uint16_t, bool, bool) override {}
};

TEST_F(loop_fixture, ServesInTheFixedOrderThenTicks) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(write(ready[1], "x", 1), 1);
  // Added in another order than they are served.
  core->services.listener = std::make_unique<noting<noting_listener>>("listener", ready[0]);
  core->services.relays = std::make_unique<noting<noting_relays>>("relays", ready[0]);
  core->services.dht = std::make_unique<noting<noting_dht>>("dht", ready[0]);
  core->services.discovery = std::make_unique<noting<noting_discovery>>("discovery", ready[0]);
  g_served.clear();
  velk_loop loop(core.get());
  ASSERT_TRUE(loop.turn());
  EXPECT_EQ(g_served, (std::vector<std::string>{"discovery", "dht", "relays", "listener", "dht periodic"}));
  close(ready[0]);
  close(ready[1]);
}

// The replies to a turn's requests are written before the links are served
// (a burst of handshakes would hold them), what the turn queued after them
// at its end.
TEST_F(loop_fixture, AppRepliesLeaveBeforeTheLinksAreServed) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(write(ready[1], "x", 1), 1);
  core->services.discovery = std::make_unique<noting<noting_discovery>>("discovery", ready[0]);
  pool->on_serve = [this] { apps->order.push_back("links served"); };
  velk_loop loop(core.get());
  ASSERT_TRUE(loop.turn());
  EXPECT_EQ(apps->order, (std::vector<std::string>{"apps served", "apps flushed", "links served", "apps flushed"}));
  close(ready[0]);
  close(ready[1]);
}

// A descriptor that no service owns keeps coming back; the lines say so,
// throttled.
TEST_F(loop_fixture, ClosedDescriptorReportedByPollIsDroppedFromTheTurn) {
  class stale_service final : public velk_local_discovery {
   public:
    void setup() override {}
    void collect(velk_poll_set& set) override { set.add(1000, POLLIN); }
  };
  core->services.discovery = std::make_unique<stale_service>();
  velk_loop loop(core.get());
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(loop.turn());
  size_t first = log.str().find("select pre-sweep: fd 1000 is closed but still in mask — clearing\n");
  EXPECT_NE(first, std::string::npos);
  size_t count = 0;
  for (size_t at = first; at != std::string::npos; at = log.str().find("select pre-sweep", at + 1)) ++count;
  EXPECT_EQ(count, 5u);  // the first five only
  EXPECT_TRUE(log.contains("fd 1000 was closed but no service owns it (#5)\n"));
  EXPECT_FALSE(log.contains("(#6)"));
}

}  // namespace
