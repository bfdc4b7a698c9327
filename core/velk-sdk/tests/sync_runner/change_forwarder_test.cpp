#include "velk/sdk/sync_runner/change_forwarder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>

#include "../sync_engine/sync_pair.h"
#include "../test_support.h"
#include "velk/document/editing/update.h"
#include "velk/document/store_ops/add.h"
#include "velk/document/store_ops/edit.h"
#include "velk/document/store_ops/trash.h"

namespace velk::sdk {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using document::Hash;

// The store's renderer as the dashboard wires it: every change names its
// documents to the forwarder.
class Announcing final : public document::RenderHandler {
 public:
  explicit Announcing(ChangeForwarder& peers) : peers_(peers) {}
  Status render(const std::vector<document::RenderOp>& ops) override {
    std::vector<Hash> roots;
    for (const auto& op : ops) {
      if (auto root = document::root_of(op)) roots.push_back(*root);
    }
    peers_.notify(std::move(roots));
    return std::monostate{};
  }

 private:
  ChangeForwarder& peers_;
};

// Ann and another identity of this device; Bob linked for each, Carol for
// Ann; each subscribed to "signals".
struct Told : ::testing::Test {
  const Bytes ann = Bytes(32, 0xa1), other = Bytes(32, 0xa2), bob = Bytes(32, 0xb0), carol = Bytes(32, 0xc0);
  std::shared_ptr<document::DocumentStore> store;
  std::shared_ptr<RpcServer> server = RpcServer::create();
  std::shared_ptr<PeerSessions> sessions = std::make_shared<PeerSessions>();
  ChangeForwarder forwarder;
  std::shared_ptr<RecordingSink> bob_for_ann = subscribe(ann, bob), carol_for_ann = subscribe(ann, carol),
                                 bob_for_other = subscribe(other, bob);

  Told() {
    auto conn = document::sqlite::open_plain_ds(temp_db("told")).value();
    store = std::make_shared<document::DocumentStore>(std::make_shared<document::sqlite::SqlitePersistence>(conn));
    store->check_write_rules = false;
    store->render_handler = std::make_shared<Announcing>(forwarder);
    forwarder.attach({server, sessions, store});
  }
  std::shared_ptr<RecordingSink> subscribe(const Bytes& luid, const Bytes& ruid) {
    server->register_method("signals", [](RpcRequest, Reply) {});
    const uint64_t session = server->open_session();
    (*sessions->lock_or_panic("x"))[session] = PeerAddress{luid, ruid, Bytes(32, 1), Bytes(32, 2), "notes", true};
    auto sink = std::make_shared<RecordingSink>();
    server->handle_frame(M({{"op", T("signals")}, {"id", I(7)}}), sink, nullptr, session);
    return sink;
  }
  Hash note(const Bytes& luid, std::optional<cbor::Value> share, std::optional<Hash> parent = {}) {
    document::Document d;
    d.set("uid", cbor::Value::bytes(luid));
    d.set("title", T("groceries"));
    if (share) d.set("share", *share);
    if (parent) d.set("parent", cbor::Value::bytes(Bytes(parent->bytes().begin(), parent->bytes().end())));
    auto added = document::add(*store, "note", d, luid);
    EXPECT_TRUE(added.ok()) << (added ? "" : added.error().display());
    return added ? *added : Hash();
  }
  void edit(const Hash& doc, const Bytes& by, cbor::Value update) {
    auto parsed = document::parse_update(update);
    ASSERT_TRUE(parsed.ok());
    auto edited = document::edit(*store, {document::FilterPredicate::eq("hash", cbor::Value::bytes(Bytes(
                                                                           doc.bytes().begin(), doc.bytes().end())))},
                                 *parsed, by, std::nullopt);
    ASSERT_TRUE(edited.ok()) << edited.error().display();
  }
  // Who heard ["document.changed"] since the last call, once every notice
  // went out: Bob for Ann, Carol for Ann, Bob for the other identity.
  std::vector<std::size_t> heard() {
    forwarder.wait_sent();
    std::vector<std::size_t> out;
    for (auto* sink : {&bob_for_ann, &carol_for_ann, &bob_for_other}) {
      for (const auto& frame : (*sink)->frames()) {
        EXPECT_EQ(frame, M({{"sig", I(7)}, {"data", A({T("document.changed")})}}));
      }
      out.push_back((*sink)->size());
      (*sink)->clear();
    }
    return out;
  }
  cbor::Value shared_with(const Bytes& reader) {
    return M({{"users", M({{hex_encode(reader), cbor::Value::boolean(true)}})}});
  }
};

using Heard = std::vector<std::size_t>;

// A change is told to the peers that may see the changed document, under
// the identity they are linked for, and to nobody else.
TEST_F(Told, AChangeIsToldOnlyToThePeersThatMaySeeIt) {
  const Hash secret = note(ann, std::nullopt);
  EXPECT_EQ(heard(), (Heard{0, 0, 0})) << "a note shared with no one";
  edit(secret, ann, M({{"$set", M({{"title", T("diary")}})}}));
  EXPECT_EQ(heard(), (Heard{0, 0, 0})) << "its edit";

  const Hash others = note(other, shared_with(bob));
  EXPECT_EQ(heard(), (Heard{0, 0, 1})) << "another identity's note shared with bob";

  const auto start = std::chrono::steady_clock::now();
  const Hash shared = note(ann, shared_with(bob));
  EXPECT_EQ(heard(), (Heard{1, 0, 0})) << "a note shared with bob";
  std::fprintf(stderr, "a new shared note, stored and told to the one of three subscribers who may see it: %lld us\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count()));
  edit(shared, ann, M({{"$set", M({{"title", T("list")}})}}));
  EXPECT_EQ(heard(), (Heard{1, 0, 0})) << "its edit";
  note(ann, M({{"ref", T("parent")}}), shared);
  EXPECT_EQ(heard(), (Heard{1, 0, 0})) << "a note that takes its parent's sharing";
  edit(secret, ann, M({{"$set", M({{"share", shared_with(carol)}})}}));
  EXPECT_EQ(heard(), (Heard{0, 1, 0})) << "the secret shared with carol";

  edit(shared, ann, M({{"$delete", cbor::Value::boolean(true)}}));
  EXPECT_EQ(heard(), (Heard{1, 0, 0})) << "deleted into the trash: its deletion is for bob";
  for (const Hash& gone : {shared, others, secret}) {
    std::vector<document::RenderOp> ops;
    std::vector<Hash> purged;
    ASSERT_TRUE(document::cascade_purge(*store, gone, ops, purged).ok());
  }
  EXPECT_EQ(heard(), (Heard{0, 0, 0})) << "purges";
}

// A subscriber whose frames take long to make: each send waits until the
// test lets it go.
class SlowSink final : public FrameSink {
 public:
  Result<void, SdkError> send(const cbor::Value&) override {
    std::unique_lock lock(mutex_);
    ++sent_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    return {};
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait_sent(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 60s, [&] { return sent_ >= n; });
  }
  int sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int sent_ = 0;
};

// The user's change returns at once while a peer's notice is stuck, and
// the notices asked for meanwhile go out as one.
TEST_F(Told, NoticesLeaveOffTheCallersThreadAndCoalesce) {
  const Hash shared = note(ann, shared_with(bob));
  (void)heard();
  auto sink = std::make_shared<SlowSink>();
  const uint64_t session = server->open_session();
  (*sessions->lock_or_panic("x"))[session] = PeerAddress{ann, bob, Bytes(32, 3), Bytes(32, 2), "notes", true};
  server->handle_frame(M({{"op", T("signals")}, {"id", I(1)}}), sink, nullptr, session);

  {
    ChangeForwarder peers({server, sessions, store});
    peers.notify({shared});
    ASSERT_TRUE(sink->wait_sent(1));  // the first notice is stuck in the peer's sink
    // The notice stays stuck until the sink opens below: a notify that
    // waited for it would never return.
    const auto start = std::chrono::steady_clock::now();
    auto changes = std::async(std::launch::async, [&] {
      for (int i = 0; i < 5; ++i) peers.notify({shared});
    });
    const bool returned = changes.wait_for(30s) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(returned) << "a change waited for the stuck notice";
    std::fprintf(stderr, "five changes while a subscriber's notice is stuck: %lld us in all\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    sink->open();
    changes.wait();
  }  // sends what was asked for, then ends
  EXPECT_EQ(sink->sent(), 2);
}

}  // namespace
}  // namespace velk::sdk
