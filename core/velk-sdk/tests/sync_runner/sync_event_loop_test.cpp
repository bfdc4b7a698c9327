#include "velk/sdk/sync_runner/sync_event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "../sync_engine/sync_pair.h"
#include "fake_app_link.h"

namespace velk::sdk {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class SyncEventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = document::sqlite::open_plain_ds(temp_db("loop")).value();
    store = std::make_shared<document::DocumentStore>(
        std::make_shared<document::sqlite::SqlitePersistence>(conn));
    SyncOptions options;
    options.runtime = &runtime;
    options.roots = [](const Bytes&) { return std::vector<document::Hash>{}; };
    options.on_pulled = [this](bool changed) {
      std::lock_guard lock(mutex);
      runs.push_back(changed);
    };
    options.on_peer_online = [this](const PeerAddress& peer, const std::shared_ptr<RpcClient>& client) {
      std::lock_guard lock(mutex);
      onlines.push_back(peer);
      online_clients.push_back(client);
    };
    options.on_peer_offline = [this](const PeerAddress& peer) {
      std::lock_guard lock(mutex);
      offlines.push_back(peer);
    };
    SyncRunnerSetup setup;
    setup.clock = clock;
    setup.request_clock = clock;  // requests never time out on their own
    auto assembled = assemble_sync_runner(app, "notes", store, std::move(options), setup);
    runner = assembled.runner;
    loop = assembled.loop;
  }
  void TearDown() override {
    // Stopping takes every link down, which ends the signal threads and
    // fails whatever a puller waits on.
    runner.threads->request_stop();
    loop->run();
    EXPECT_TRUE(runner.threads->wait_ended(60s));
    // A run asked for while the link went down sends into nothing; its
    // requests end at their deadline, so pass them before the runtime joins.
    for (int i = 0; i < 100; ++i) {
      clock->advance(20s);
      std::this_thread::sleep_for(2ms);
    }
  }

  std::optional<std::string> name_of(uint8_t fill) {
    return runner.engine->options().contact_name(Bytes(32, fill));
  }
  std::size_t session_count() { return runner.engine->lock_sessions()->size(); }
  std::size_t peer_session_count() { return runner.peer_sessions->lock_or_panic("x")->size(); }

  // Iterates until `done` holds (at most 5 s of real time).
  bool iterate_until(const std::function<bool()>& done) {
    for (int i = 0; i < 5000; ++i) {
      loop->iterate();
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // The id of the first request of `op` sent to the peer.
  std::optional<int64_t> request_id(const std::string& op) {
    auto found = requests_of(app->sent(), op);
    if (found.empty()) return std::nullopt;
    return found.front().find("id")->as_integer();
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Executor runtime{2, 200ms};
  std::shared_ptr<FakeAppLink> app = std::make_shared<FakeAppLink>();
  std::shared_ptr<document::DocumentStore> store;
  SyncRunner runner;
  std::shared_ptr<SyncEventLoop> loop;
  std::mutex mutex;
  std::vector<bool> runs;
  std::vector<PeerAddress> onlines, offlines;
  std::vector<std::shared_ptr<RpcClient>> online_clients;
};

TEST_F(SyncEventLoopTest, IdleIterationTakesNothingSendsNothingAndWaitsForTheDoorbell) {
  for (int i = 0; i < 3; ++i) {
    const auto pass = loop->iterate();
    EXPECT_FALSE(pass.ended);
    EXPECT_TRUE(pass.idle);
  }
  EXPECT_EQ(app->takes, 3);
  EXPECT_EQ(app->flushes, 3);
  EXPECT_EQ(app->identity_calls, 0);
  EXPECT_TRUE(app->sent().empty());
}

// An idle program must cost no CPU here: however far the clock moves, the
// idle loop does not come round again until an event rings. A stop still
// ends it, with nothing else to wake it.
TEST_F(SyncEventLoopTest, IdleLoopDoesNotWakeAsTimePassesAndEndsOnStop) {
  std::atomic<bool> ended{false};
  std::thread running([this, &ended] {
    loop->run();
    ended = true;
  });
  auto takes = [this] {
    std::lock_guard lock(app->mutex);
    return app->takes;
  };
  for (int i = 0; i < 60000 && takes() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(takes(), 1);
  for (int i = 0; i < 50; ++i) {
    clock->advance(1s);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(takes(), 1);
  app->post(AppEvent{AppEvent::Kind::LinkUp, {}, {}});
  for (int i = 0; i < 60000 && takes() < 3; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(takes(), 3);  // the event's pass, then one idle pass
  runner.threads->request_stop();
  for (int i = 0; i < 60000 && !ended; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ended) << "the idle loop slept through the stop";
  loop->state().doorbell()->ring();  // lets a loop that missed it end
  running.join();
  // Nobody takes peers' frames now: the app's reader must not wait for it.
  std::lock_guard lock(app->mutex);
  EXPECT_TRUE(app->stopped_taking);
}

// The loop's clock never moves here, so its idle sleep never ends by time:
// the peer's arrival wakes it, and so does every frame the puller and the
// signal thread queue, until both requests have gone out.
TEST_F(SyncEventLoopTest, ArrivingEventsAndQueuedFramesWakeTheSleepingLoop) {
  std::thread running([this] { loop->run(); });
  std::this_thread::sleep_for(10ms);  // the loop is asleep with nothing to do
  app->post(online(make_peer(0x01, 0x02)));
  bool sent = false;
  for (int i = 0; i < 60000 && !sent; ++i) {
    sent = request_id("signals") && request_id("document.discover");
    if (!sent) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(sent);
  runner.threads->request_stop();
  loop->state().doorbell()->ring();
  running.join();
}

TEST_F(SyncEventLoopTest, LinkedPeerOnlineOpensSessionRecordsPeerAndFollowsSignals) {
  app->identities = std::vector<IdentityInfo>{identity(0xa1, "alice"), identity(0xb2, std::nullopt)};
  const auto peer = make_peer(0x01, 0x02);
  app->post(online(peer));
  EXPECT_EQ(loop->iterate().sleep, Clock::duration(0));  // an event: no sleep

  EXPECT_EQ(name_of(0xa1), "alice");
  EXPECT_EQ(name_of(0xb2), std::nullopt);  // listed without a name
  EXPECT_EQ(session_count(), 1u);
  EXPECT_EQ(runner.engine->lock_sessions()->count(peer_route_text(peer)), 1u);
  {
    auto table = runner.peer_sessions->lock_or_panic("x");
    ASSERT_EQ(table->size(), 1u);
    EXPECT_EQ(table->begin()->second, peer);
  }
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(onlines.size(), 1u);
    EXPECT_EQ(onlines[0], peer);
    EXPECT_NE(online_clients[0], nullptr);
  }
  // The signal thread subscribes and the new session's puller discovers;
  // both leave through the peer's outbox.
  EXPECT_TRUE(iterate_until([&] { return request_id("signals") && request_id("document.discover"); }));
  EXPECT_EQ(runner.threads->running(), 1);
}

TEST_F(SyncEventLoopTest, PeerOfAnotherProtocolOnlyRefreshesNames) {
  app->identities = std::vector<IdentityInfo>{identity(0xa1, "alice")};
  app->post(online(make_peer(0x01, 0x02, "chat")));
  loop->iterate();
  EXPECT_EQ(app->identity_calls, 1);
  EXPECT_EQ(name_of(0xa1), "alice");
  EXPECT_EQ(session_count(), 0u);
  EXPECT_EQ(peer_session_count(), 0u);
  EXPECT_EQ(runner.threads->running(), 0);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(onlines.empty());
}

TEST_F(SyncEventLoopTest, OfflineOfRouteWithoutSessionPrunesTableAndTellsApplication) {
  const auto peer = make_peer(0x01, 0x02);
  const auto other = make_peer(0x01, 0x03);
  {
    auto table = runner.peer_sessions->lock_or_panic("x");
    (*table)[7] = peer;
    (*table)[8] = other;
    (*table)[9] = peer;
  }
  app->post(offline(peer));
  loop->iterate();
  {
    auto table = runner.peer_sessions->lock_or_panic("x");
    ASSERT_EQ(table->size(), 1u);
    EXPECT_EQ(table->count(8), 1u);
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(offlines.size(), 1u);
  EXPECT_EQ(offlines[0], peer);
}

TEST_F(SyncEventLoopTest, OfflineAfterOnlineEndsSessionLinkAndSignalThread) {
  const auto peer = make_peer(0x01, 0x02);
  app->post(online(peer));
  loop->iterate();
  // The pull run must have begun (its discover is out): a run that starts
  // after the session closed ends at once, with no on_pulled to wait for.
  ASSERT_TRUE(iterate_until([&] { return request_id("signals") && request_id("document.discover"); }));
  app->post(offline(peer));
  loop->iterate();
  EXPECT_EQ(session_count(), 0u);
  EXPECT_EQ(peer_session_count(), 0u);
  // The link's waiting requests failed: the subscription and the pull end.
  EXPECT_TRUE(runner.threads->wait_ended(60s));
  EXPECT_TRUE(iterate_until([&] {
    std::lock_guard lock(mutex);
    return runs.size() == 1;
  }));
  std::lock_guard lock(mutex);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(runs[0]);
}

TEST_F(SyncEventLoopTest, NameTableFollowsTheLatestSuccessfulListing) {
  app->identities = std::vector<IdentityInfo>{identity(0xa1, "alice"), identity(0xb2, "bob")};
  app->post(online(make_peer(0x01, 0x02, "chat")));
  loop->iterate();
  EXPECT_EQ(name_of(0xa1), "alice");

  app->identities = std::vector<IdentityInfo>{identity(0xb2, "bobby")};
  app->post(online(make_peer(0x01, 0x02, "chat")));
  loop->iterate();
  EXPECT_EQ(name_of(0xa1), std::nullopt);  // no longer listed
  EXPECT_EQ(name_of(0xb2), "bobby");

  app->identities = std::nullopt;  // the core call fails: names stay
  app->post(online(make_peer(0x01, 0x02, "chat")));
  loop->iterate();
  EXPECT_EQ(name_of(0xb2), "bobby");
}

// Every listed identity, named or not, counts as own or a contact for the
// puller's budget of pulls made to learn other identities' signers.
TEST_F(SyncEventLoopTest, ListedIdentitiesCountAsContacts) {
  const auto& is_contact = runner.engine->options().is_contact;
  ASSERT_TRUE(is_contact);
  app->identities = std::vector<IdentityInfo>{identity(0xa1, "alice"), identity(0xb2, std::nullopt)};
  app->post(online(make_peer(0x01, 0x02, "chat")));
  loop->iterate();
  EXPECT_TRUE(is_contact(Bytes(32, 0xa1)));
  EXPECT_TRUE(is_contact(Bytes(32, 0xb2)));
  EXPECT_FALSE(is_contact(Bytes(32, 0xc3)));
  app->identities = std::vector<IdentityInfo>{identity(0xc3, std::nullopt)};
  app->post(online(make_peer(0x01, 0x02, "chat")));
  loop->iterate();
  EXPECT_FALSE(is_contact(Bytes(32, 0xa1)));
  EXPECT_TRUE(is_contact(Bytes(32, 0xc3)));
}

TEST_F(SyncEventLoopTest, PoisonedAppLockEndsTheLoop) {
  app->post(online(make_peer(0x01, 0x02)));
  app->poisoned = true;
  EXPECT_TRUE(loop->iterate().ended);
  loop->run();  // returns at once instead of looping
  EXPECT_EQ(app->flushes, 0);
  EXPECT_EQ(session_count(), 0u);
}

TEST_F(SyncEventLoopTest, RefusedDataMakesTheLoopPollEveryMillisecond) {
  for (int i = 0; i < 50; ++i) app->carrier.script.push_back(PeerSendOutcome::OutBufferFull);
  app->post(online(make_peer(0x01, 0x02)));
  loop->iterate();
  SyncEventLoop::Pass pass;
  EXPECT_TRUE(iterate_until([&] {
    std::lock_guard lock(app->mutex);
    return app->carrier.attempts > 0;
  }));
  pass = loop->iterate();
  EXPECT_EQ(pass.sleep, kSyncBlockedSleep);
  EXPECT_TRUE(app->sent().empty());
  // The core reports room again: the held frames go out.
  app->carrier.script.clear();
  const auto peer = make_peer(0x01, 0x02);
  app->post(AppEvent{AppEvent::Kind::PeerWritable, peer, {}});
  EXPECT_TRUE(iterate_until([&] { return !app->sent().empty(); }));
}

TEST_F(SyncEventLoopTest, DocumentChangedSignalPullsAgainOtherItemsAreIgnored) {
  const auto peer = make_peer(0x01, 0x02);
  const auto key = peer_route_text(peer);
  app->post(online(peer));
  loop->iterate();
  ASSERT_TRUE(iterate_until([&] { return request_id("signals") && request_id("document.discover"); }));
  const int64_t sub = *request_id("signals");
  auto again = [&] { return runner.engine->lock_sessions()->at(key).again; };
  // The puller waits on its discover, so a pull asked for now is one more run.
  for (const auto& data : {A({T("document.saved")}), A({}), I(5), T("document.changed")}) {
    app->post(frame_from(peer, M({{"sig", I(sub)}, {"data", data}})));
    loop->iterate();
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(again());
  app->post(frame_from(peer, M({{"sig", I(sub)}, {"data", A({T("document.changed"), I(1)})}})));
  EXPECT_TRUE(iterate_until(again));
}

// A peer that leaves too much unread loses its link; its engine session
// goes with it (its pulls could only fail until then), and its next online
// event starts a fresh one.
TEST_F(SyncEventLoopTest, APeerDroppedForNotReadingEndsItsSessionUntilOnlineAgain) {
  runner.server->register_method("big", [](RpcRequest req, Reply reply) {
    reply.ok(cbor::Value::bytes(Bytes(64 * 1024, static_cast<uint8_t>(req.id))));
  });
  for (int i = 0; i < 200; ++i) app->carrier.script.push_back(PeerSendOutcome::OutBufferFull);
  const auto peer = make_peer(0x01, 0x02);
  app->post(online(peer));
  loop->iterate();
  ASSERT_EQ(session_count(), 1u);
  ::testing::internal::CaptureStderr();
  for (int64_t id = 1; id <= 20; ++id) {
    app->post(frame_from(peer, M({{"op", T("big")}, {"args", A({})}, {"id", I(id)}})));
  }
  const bool dropped = iterate_until([&] {
    std::lock_guard lock(mutex);
    return !offlines.empty();
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(dropped) << err;
  EXPECT_NE(err.find(" bytes unread; link dropped"), std::string::npos) << err;
  EXPECT_EQ(session_count(), 0u);
  EXPECT_EQ(peer_session_count(), 0u);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(offlines[0], peer);
  }
  // Behind the frames the peer sent before its link went.
  app->post(online(peer));
  EXPECT_TRUE(iterate_until([&] { return session_count() == 1; }));
  EXPECT_EQ(peer_session_count(), 1u);
}

// A request whose serving fails, however it fails, costs that request only:
// the loop goes on taking events and the peer's next request is answered.
TEST_F(SyncEventLoopTest, AFailedRequestLeavesTheLoopServing) {
  runner.server->register_method("boom.error", [](RpcRequest, Reply) { throw std::runtime_error("boom"); });
  runner.server->register_method("boom.thread", [](RpcRequest, Reply) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "thread cannot be made");
  });
  const auto peer = make_peer(0x01, 0x02);
  app->post(online(peer));
  loop->iterate();
  int64_t id = 100;
  for (const char* op : {"boom.error", "boom.thread"}) {
    app->post(frame_from(peer, M({{"op", T(op)}, {"args", A({})}, {"id", I(++id)}})));
    SyncEventLoop::Pass pass;
    EXPECT_NO_THROW(pass = loop->iterate()) << op;
    EXPECT_FALSE(pass.ended) << op;
  }
  app->post(frame_from(peer, M({{"op", T("document.discover")}, {"args", A({})}, {"id", I(++id)}})));
  EXPECT_TRUE(iterate_until([&] {
    for (const auto& v : app->sent()) {
      if (const auto* ack = v.is_map() ? v.find("ack") : nullptr; ack != nullptr && ack->as_integer() == id) return true;
    }
    return false;
  }));
}

}  // namespace
}  // namespace velk::sdk
