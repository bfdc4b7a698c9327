#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "sync_pair.h"
#include "velk/document/store_ops/add.h"

namespace velk::sdk {
namespace {

using namespace testing;
using document::Document;
using document::Hash;

Document shared_note(const Bytes& author, const Bytes& reader, const std::string& title) {
  Document d;
  d.set("uid", cbor::Value::bytes(author));
  d.set("title", cbor::Value::text(title));
  d.set("time", cbor::Value::integer(1000));
  d.set("share", M({{"users", M({{hex_encode(reader), cbor::Value::boolean(true)}})}}));
  return d;
}

TEST(SyncPair, DiscoverPullAndInjectBetweenTwoNodes) {
  SyncPair pair;
  pair.alice.pulls = false;
  const Hash shared = document::add(*pair.alice.store, "note",
                                    shared_note(pair.alice.uid, pair.bob.uid, "hello"),
                                    pair.alice.uid).value();
  Document secret = shared_note(pair.alice.uid, Bytes(32, 0x77), "not for bob");
  const Hash hidden = document::add(*pair.alice.store, "note", secret, pair.alice.uid).value();
  {
    std::lock_guard lock(pair.bob.mutex);
    pair.bob.roots = {shared, hidden};
  }

  pair.link_up();
  ASSERT_TRUE(pair.bob.wait_runs(1));
  EXPECT_TRUE(pair.bob.runs[0]);  // something was applied
  auto& bob_db = *pair.bob.store->persistence;
  auto copy = bob_db.get_document(shared).value();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->luid, pair.bob.uid);  // stored under the route's local identity
  EXPECT_EQ(copy->doc.get("title")->as_text(), "hello");
  EXPECT_FALSE(bob_db.get_document(hidden).value());
  const auto key = peer_route_text(route(pair.bob, pair.alice));
  const int64_t cursor = pair.bob.engine->progress().get(pair.bob.uid, shared, key);
  EXPECT_GT(cursor, 0);
  EXPECT_EQ(pair.bob.engine->progress().get(pair.bob.uid, hidden, key), 0);

  // A trigger for the identity pulls again; nothing new, nothing applied.
  pair.bob.engine->trigger_pull(pair.bob.uid);
  ASSERT_TRUE(pair.bob.wait_runs(2));
  EXPECT_FALSE(pair.bob.runs[1]);
  EXPECT_EQ(pair.bob.engine->progress().get(pair.bob.uid, shared, key), cursor);
}

TEST(SyncPair, WaitingRequestsFailWith311WhenTheLinkEnds) {
  SyncPair pair;
  pair.alice.pulls = false;
  pair.to_bob.connected = false;  // alice's answers never reach bob
  ::testing::internal::CaptureStderr();
  pair.link_up();
  // Once alice's answer to the discover is lost, bob's puller waits on it;
  // the link then ends under it.
  while (pair.to_bob.attempts == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  pair.link_down();
  ASSERT_TRUE(pair.bob.wait_runs(1));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // 311, not the request's own deadline: the link's end released it.
  EXPECT_NE(err.find("[sync] discover failed: rpc error 311: No connection.\n"), std::string::npos) << err;
  EXPECT_NE(err.find("rpc_app: peer.send failed for b0b0b0b0: disconnected from velk-core\n"),
            std::string::npos) << err;
  EXPECT_FALSE(pair.bob.runs[0]);
}

}  // namespace
}  // namespace velk::sdk
