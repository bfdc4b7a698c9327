/*
 * Runs two sync runners in one process against each other, without a core or socket, and checks
 * that a shared document travels from one store to the other. A frame sent on one link is queued
 * on the other and rings its doorbell, after which that side's event loop can take it. Each side
 * bundles a link, a store, an executor and a runner, and records the result of each pull for the
 * test to wait on. The two links must be joined before either runner starts.
 */
#include "velk/sdk/sync_runner/sync_runner.h"

#include <gtest/gtest.h>

#include "../sync_engine/sync_pair.h"
#include "velk/document/store_ops/add.h"

namespace velk::sdk {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The app link of one of two runners joined in memory: what one hands to
// "peer.send" arrives at the other as a "frame" event.
class JoinedAppLink final : public SyncAppLink, public PeerCarrier {
 public:
  explicit JoinedAppLink(Bytes uid) : uid_(std::move(uid)) {}
  // Not owned and null until the test sets it; route() and send_to_peer() dereference it
  // unchecked, so both links must be joined before use and the other Side must outlive the
  // traffic.
  JoinedAppLink* other = nullptr;

  void post(AppEvent event) {
    std::shared_ptr<Doorbell> bell;
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
      bell = bell_;
    }
    // Rung on a copy after the lock is released, so whoever it wakes can enter take_event()
    // without waiting on this mutex. With no bell registered yet, the event just stays queued.
    if (bell) bell->ring();
  }
  // This side's route to the other side.
  PeerAddress route() const {
    // On alice's link (0xa1, other 0xb0) this gives her uid, then bob's, then 32 bytes of 0xb1.
    return PeerAddress{uid_, other->uid_, Bytes(32, other->uid_[0] + 1), Bytes(32, 0x5e), "notes", true};
  }

  Result<std::optional<AppEvent>, PoisonError> take_event() override {
    std::lock_guard lock(mutex_);
    if (events_.empty()) return std::optional<AppEvent>{};
    AppEvent event = std::move(events_.front());
    events_.pop_front();
    return std::optional<AppEvent>(std::move(event));
  }
  bool with_identities(const std::function<void(const std::vector<IdentityInfo>&)>& use) override {
    IdentityInfo self;
    self.uid = uid_;
    self.name = "self";
    use({self});
    return true;
  }
  std::optional<bool> flush(SyncLoopState& loop) override { return loop.flush(*this); }
  void ring_on_event(std::shared_ptr<Doorbell> bell) override {
    std::lock_guard lock(mutex_);
    bell_ = std::move(bell);
  }
  Result<PeerSendOutcome, SdkError> send_to_peer(const PeerAddress&, const Bytes& bytes) override {
    // The frame carries the receiver's own route, so the sender appears there as the remote peer.
    // No lock of this link is held here, so both sides can send at once without deadlock.
    other->post(AppEvent{AppEvent::Kind::PeerFrame, other->route(), bytes});
    return PeerSendOutcome::Sent;
  }
  std::string peer_pair_key(const PeerAddress& peer) override { return hex_encode(peer.ruid).substr(0, 8); }

 private:
  Bytes uid_;
  std::mutex mutex_;
  std::deque<AppEvent> events_;
  std::shared_ptr<Doorbell> bell_;
};

struct Side {
  Bytes uid;
  std::shared_ptr<JoinedAppLink> link;
  std::shared_ptr<document::DocumentStore> store;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<document::Hash> roots;
  std::vector<bool> runs;
  // After what its jobs write to: stopping the runner leaves pulls queued
  // here, and the executor's destructor waits for them.
  Executor runtime{2, 200ms};
  SyncRunner runner;

  // The link is built from the uid member, which therefore has to stay declared before it.
  Side(uint8_t fill, const std::string& name)
      : uid(32, fill), link(std::make_shared<JoinedAppLink>(uid)) {
    auto conn = document::sqlite::open_plain_ds(temp_db(name)).value();
    store = std::make_shared<document::DocumentStore>(
        std::make_shared<document::sqlite::SqlitePersistence>(conn));
  }
  void start() {
    SyncOptions options;
    options.runtime = &runtime;
    // The callbacks capture this and run on other threads, hence the mutex around roots and runs.
    options.roots = [this](const Bytes&) {
      std::lock_guard lock(mutex);
      return roots;
    };
    options.on_pulled = [this](bool changed) {
      std::lock_guard lock(mutex);
      runs.push_back(changed);
      cv.notify_all();
    };
    runner = SyncRunner::start(link, "notes", store, std::move(options), SyncRunnerSetup{});
  }
  bool wait_runs(std::size_t n) {
    std::unique_lock lock(mutex);
    // Counts all pulls since the start, not new ones: wait_runs(2) returns at once if two have
    // already finished.
    return cv.wait_for(lock, 60s, [&] { return runs.size() >= n; });
  }
  bool changed_in_run(std::size_t i) {
    std::lock_guard lock(mutex);
    // Throws when that run has not happened yet, so wait_runs(i + 1) comes first.
    return runs.at(i);
  }
  void stop() {
    runner.threads->request_stop();
    EXPECT_TRUE(runner.threads->wait_ended(60s));
  }
};

document::Document shared_note(const Bytes& author, const Bytes& reader) {
  document::Document d;
  d.set("uid", cbor::Value::bytes(author));
  d.set("title", cbor::Value::text("hello"));
  d.set("time", cbor::Value::integer(1000));
  d.set("share", M({{"users", M({{hex_encode(reader), cbor::Value::boolean(true)}})}}));
  return d;
}

TEST(SyncRunner, TwoRunnersLinkAndPullThroughTheirEventLoops) {
  Side alice(0xa1, "runner-alice");
  Side bob(0xb0, "runner-bob");
  alice.link->other = bob.link.get();
  bob.link->other = alice.link.get();
  const auto shared = document::add(*alice.store, "note", shared_note(alice.uid, bob.uid), alice.uid).value();
  // Set without the lock, which is fine only because bob's runner has not started.
  bob.roots = {shared};
  alice.start();
  bob.start();

  alice.link->post({AppEvent::Kind::PeerOnline, alice.link->route(), {}});
  bob.link->post({AppEvent::Kind::PeerOnline, bob.link->route(), {}});
  ASSERT_TRUE(bob.wait_runs(1));
  EXPECT_TRUE(bob.changed_in_run(0));
  auto copy = bob.store->persistence->get_document(shared).value();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->doc.get("title")->as_text(), "hello");
  EXPECT_EQ(bob.runner.peer_sessions->lock_or_panic("x")->size(), 1u);
  EXPECT_EQ(bob.runner.engine->options().contact_name(bob.uid), "self");

  // A trigger through the handle pulls again over the same link.
  bob.runner.trigger_pull(bob.uid);
  ASSERT_TRUE(bob.wait_runs(2));
  // The note is already in bob's store, so the second pull changes nothing.
  EXPECT_FALSE(bob.changed_in_run(1));

  // Each side: event loop and one signal thread, both ended by the stop.
  EXPECT_EQ(bob.runner.threads->running(), 2);
  alice.stop();
  bob.stop();
}

}  // namespace
}  // namespace velk::sdk
