// Entries whose refusals were lifted are fetched again from the peers whose
// copies waited, by starting those peers' cursors over; the other peers'
// cursors and sessions are left as they are.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sync_pair.h"
#include "velk/sdk/sync/progress_store.h"

namespace velk::sdk {
namespace {

using namespace testing;
using document::Hash;

// Cursors in memory, whose start overs tell which peers they reset.
class WatchedProgress final : public sync::SyncProgressStore {
 public:
  int64_t get(const Bytes& uid, const Hash& root, std::string_view peer) override {
    std::lock_guard lock(mutex_);
    const auto it = cursors_.find(sync::progress_key(uid, root, peer));
    return it == cursors_.end() ? 0 : it->second;
  }
  void set(const Bytes& uid, const Hash& root, std::string_view peer, int64_t cursor) override {
    std::lock_guard lock(mutex_);
    cursors_[sync::progress_key(uid, root, peer)] = cursor;
  }
  bool flush() override { return true; }
  void start_over(const sync::PeerFilter& of_peer) override {
    std::lock_guard lock(mutex_);
    for (auto& [key, cursor] : cursors_) {
      if (!of_peer || of_peer(sync::progress_key_peer(key))) cursor = 0;
    }
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int64_t> cursors_;
};

// A session of `peer` that is pulling (so a start over asks it for one more
// run rather than starting one), its discover cursor at 40.
void pulling_session(SyncEngine& engine, const PeerAddress& peer) {
  class Silent final : public FrameSink {
    Result<void, SdkError> send(const cbor::Value&) override { return {}; }
  };
  auto client = PeerClient::create(RpcClient::create(std::make_shared<Silent>()), peer);
  auto sessions = engine.lock_sessions();
  (*sessions)[client->label()] = SyncSession{peer.luid, client, 40, true, false};
}

// Three of one peer's entries wait for an identity document; another peer's
// entries wait for nothing. The identity document changes: only the first
// peer's cursors and discover cursor start over, and only its session pulls
// again.
TEST(StartOver, OneChangeRestartsOnlyThePeersWhoseEntriesWaitedForIt) {
  auto progress = std::make_shared<WatchedProgress>();
  SyncNode node(0xb4, "restarts", NodeStart{false, progress});
  const SyncNode junk_peer(0x66, "junk-peer"), honest_peer(0x51, "honest-peer");
  const PeerAddress junk = route(node, junk_peer), honest = route(node, honest_peer);
  const Hash root = document::sha256_digest(Bytes{0x42}), identity = document::sha256_digest(Bytes{0x1d});
  for (const auto& peer : {junk, honest}) {
    progress->set(node.uid, root, peer_route_text(peer), 50);
    pulling_session(*node.engine, peer);
  }
  auto& db = *node.store->persistence;
  const auto done = db.atomically([&]() -> Result<std::monostate, document::StoreError> {
    for (uint8_t i = 0; i < 3; ++i) {
      const auto waiting = document::Refusal{document::sha256_digest(Bytes{i}), Hash(), identity, junk.ruid, true, false};
      if (auto kept = db.record_refused(waiting); !kept) return err(document::StoreError(std::move(kept).error()));
      const auto junked = document::Refusal{document::sha256_digest(Bytes{i, i}), Hash(), {}, honest.ruid, false, false};
      if (auto kept = db.record_refused(junked); !kept) return err(document::StoreError(std::move(kept).error()));
    }
    if (auto lifted = db.lift_refusals(identity); !lifted) return err(document::StoreError(std::move(lifted).error()));
    return std::monostate{};
  });
  ASSERT_TRUE(done.ok()) << done.error().display();

  node.engine->start_over_if_refusals_lifted();
  std::map<std::string, int64_t> discover;
  std::map<std::string, bool> again;
  {
    auto sessions = node.engine->lock_sessions();
    for (const auto& [key, session] : *sessions) {
      discover[key] = session.last_discover;
      again[key] = session.again;
    }
  }
  const std::string junk_key = peer_route_text(junk), honest_key = peer_route_text(honest);
  const int restarted = (progress->get(node.uid, root, junk_key) == 0) + (progress->get(node.uid, root, honest_key) == 0);
  std::printf("one change of an identity three entries of one peer waited for: cursors of %d of 2 peers started over\n",
              restarted);
  EXPECT_EQ(progress->get(node.uid, root, junk_key), 0);
  EXPECT_EQ(progress->get(node.uid, root, honest_key), 50);
  EXPECT_EQ(discover, (std::map<std::string, int64_t>{{junk_key, 0}, {honest_key, 40}}));
  EXPECT_EQ(again, (std::map<std::string, bool>{{junk_key, true}, {honest_key, false}}));
  EXPECT_EQ(db.refetch_wanted().value().through, 0);  // forgotten once the cursors were written
}

}  // namespace
}  // namespace velk::sdk
