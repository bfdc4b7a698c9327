#include "velk/sdk/sync_engine/sync_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "sync_pair.h"
#include "velk/document/store_ops/add.h"
#include "velk/document/store_ops/trash.h"
#include "velk/sdk/sync/sync_items.h"

namespace velk::sdk {
namespace {

using namespace testing;
using document::Document;
using document::Hash;

cbor::Value hv(const Hash& h) { return cbor::Value::bytes(Bytes(h.bytes().begin(), h.bytes().end())); }

struct Served : ::testing::Test {
  SyncNode node{0xa1, "served"};
  const Bytes bob = Bytes(32, 0xb0);
  PeerAddress peer = make_peer(0xa1, 0xb0, "notes");
  uint64_t session = 0;
  Hash root, child, other_luid, hidden;

  Served() {
    node.store->check_write_rules = false;  // children without a parent schema
    peer.luid = node.uid;
    peer.ruid = bob;
    node.loop.handle_app_event(online(peer));
    session = *node.loop.link_session_id(peer);
    (*node.peer_sessions->lock_or_panic("x"))[session] = peer;
    root = add_note(node.uid, bob, std::nullopt);
    child = add_note(node.uid, bob, root);
    other_luid = add_note(Bytes(32, 0x99), bob, std::nullopt);
    hidden = add_note(node.uid, Bytes(32, 0x77), std::nullopt);
  }
  Hash add_note(const Bytes& luid, const Bytes& reader, std::optional<Hash> parent) {
    static int n = 0;
    Document d;
    d.set("uid", cbor::Value::bytes(node.uid));
    d.set("title", cbor::Value::text("n" + std::to_string(++n)));
    d.set("time", cbor::Value::integer(1000 + n));
    d.set("share", M({{"users", M({{hex_encode(reader), cbor::Value::boolean(true)}})}}));
    if (parent) d.set("parent", hv(*parent));
    auto added = document::add(*node.store, "note", d, luid);
    EXPECT_TRUE(added.ok()) << (added ? "" : added.error().display());
    return added ? added.value() : Hash();
  }
  // Sends one request on `on_session` and waits for its first answer frame.
  cbor::Value call(const std::string& op, cbor::Value args, std::optional<uint64_t> on_session = {}) {
    auto sink = std::make_shared<RecordingSink>();
    node.loop.server_for("notes")->handle_frame(M({{"op", T(op)}, {"args", args}, {"id", I(1)}}),
                                                sink, nullptr, on_session.value_or(session));
    for (int i = 0; i < 5000 && sink->size() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return sink->size() == 0 ? cbor::Value::null() : sink->frames()[0];
  }
  // The hashes of a list answer, in order; empty for a refusal.
  std::vector<Hash> hashes(const cbor::Value& frame) {
    std::vector<Hash> out;
    if (!frame.is_map() || frame.as_map()[0].first.as_text() != "ack") return out;
    auto items = sync::decode_sync_items(frame.as_map()[1].second);
    EXPECT_TRUE(items.ok());
    if (items) for (const auto& e : *items) out.push_back(e.hash);
    return out;
  }
};

cbor::Value refusal(int64_t code, const std::string& msg) {
  return M({{"err", I(1)}, {"data", M({{"code", I(code)}, {"msg", T(msg)}})}});
}

TEST_F(Served, RefusalsAnswerTheirCodeAndText) {
  const auto root31 = cbor::Value::bytes(Bytes(31, 1));
  struct Case { const char* op; cbor::Value args; cbor::Value want; };
  const std::vector<Case> cases = {
      {"document.pull", M({{"root", hv(root)}}), refusal(400, "args must be array")},
      {"document.pull", A({}), refusal(400, "expected [root: 32 bytes, since?, opts?]")},
      {"document.pull", A({root31}), refusal(400, "expected [root: 32 bytes, since?, opts?]")},
      {"document.find", T("note"), refusal(400, "args must be array")},
      {"document.find", A({I(7), B(bob)}), refusal(400, "expected [type: string, uid: bytes, since?]")},
      {"document.find", A({T("note")}), refusal(400, "expected [type, uid: bytes, since?]")},
      {"document.find", A({T("note"), T("x")}), refusal(400, "expected [type, uid: bytes, since?]")},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.op, c.args), c.want) << c.op;
}

TEST_F(Served, UnknownSessionIsRefusedWith403) {
  // A session of the server that no linked peer owns.
  const uint64_t stranger = node.loop.server_for("notes")->open_session();
  ::testing::internal::CaptureStderr();
  for (const char* op : {"document.discover", "document.pull", "document.find"}) {
    EXPECT_EQ(call(op, A({hv(root)}), stranger), refusal(403, "unknown session")) << op;
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[sync] discover: unknown session " + std::to_string(stranger) + "\n");  // pull and find print nothing
}

TEST_F(Served, PullServesTheVisibleTreeOfTheRoute) {
  const auto both = std::vector<Hash>{root, child};
  struct Case { const char* name; cbor::Value args; std::vector<Hash> want; };
  const std::vector<Case> cases = {
      {"whole tree", A({hv(root)}), both},
      {"negative cursor is 0", A({hv(root), I(-1)}), both},
      {"text cursor is 0", A({hv(root), T("x")}), both},
      {"limit 1", A({hv(root), I(0), M({{"limit", I(1)}})}), {root}},
      {"limit 0", A({hv(root), I(0), M({{"limit", I(0)}})}), {}},
      {"type filter", A({hv(root), I(0), M({{"type", T("task")}})}), {}},
      {"late cursor", A({hv(root), I(int64_t{1} << 62)}), {}},
      {"child as root", A({hv(child)}), {child}},
      {"other local identity", A({hv(other_luid)}), {}},
      {"not visible", A({hv(hidden)}), {}},
      {"unknown root", A({hv(Hash())}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(hashes(call("document.pull", c.args)), c.want) << c.name;
}

// Trashed descendants are judged as live ones: shared with the peer and
// stored under the route's local identity, or not served.
TEST_F(Served, PullJudgesTrashedDescendantsLikeLiveOnes) {
  const Hash shared_trashed = add_note(node.uid, bob, root);
  const Hash secret_trashed = add_note(node.uid, Bytes(32, 0x77), root);
  const Hash under_shared_secret = add_note(node.uid, bob, secret_trashed);
  const Hash other_trashed = add_note(Bytes(32, 0x99), bob, root);
  const Hash other_live = add_note(Bytes(32, 0x99), bob, root);
  for (const Hash& h : {shared_trashed, secret_trashed, other_trashed}) {
    std::vector<document::RenderOp> ops;
    std::vector<Hash> deleted;
    ASSERT_TRUE(document::cascade_delete(*node.store, h, h, node.uid, 5000, ops, deleted).ok());
  }
  const auto served = hashes(call("document.pull", A({hv(root)})));
  const std::set<Hash> got(served.begin(), served.end());
  EXPECT_EQ(got, (std::set<Hash>{root, child, shared_trashed, under_shared_secret}));
  EXPECT_FALSE(got.contains(other_live));
}

// A live document below a trashed one (it came from a device that had not
// yet seen the deletion) is a descendant of the root like any other: served
// when it passes the same judgement, and the walk goes on below it.
TEST_F(Served, ALiveDocumentBelowATrashedOneIsServed) {
  const Hash trashed = add_note(node.uid, bob, root);
  std::vector<document::RenderOp> ops;
  std::vector<Hash> deleted;
  ASSERT_TRUE(document::cascade_delete(*node.store, trashed, trashed, node.uid, 5000, ops, deleted).ok());
  const Hash late = add_note(node.uid, bob, trashed);
  const Hash below_late = add_note(node.uid, bob, late);
  const Hash late_secret = add_note(node.uid, Bytes(32, 0x77), trashed);
  const Hash late_other_luid = add_note(Bytes(32, 0x99), bob, trashed);
  const auto served = hashes(call("document.pull", A({hv(root)})));
  const std::set<Hash> got(served.begin(), served.end());
  EXPECT_EQ(got, (std::set<Hash>{root, child, trashed, late, below_late}));
  EXPECT_FALSE(got.contains(late_secret) || got.contains(late_other_luid));
}

TEST_F(Served, DiscoverAndFindAnswerWhatThePeerMaySee) {
  // Entries come in received order; documents of another local identity
  // and documents not shared with the peer stay out.
  EXPECT_EQ(hashes(call("document.discover", A({}))), (std::vector<Hash>{root, child}));
  EXPECT_EQ(hashes(call("document.discover", T("junk"))), (std::vector<Hash>{root, child}));
  EXPECT_EQ(hashes(call("document.discover", A({I(5), M({{"types", T("note")}})}))),
            (std::vector<Hash>{root, child}));
  EXPECT_TRUE(hashes(call("document.discover", A({I(int64_t{1} << 62)}))).empty());

  EXPECT_EQ(hashes(call("document.find", A({T("note"), B(node.uid)}))), (std::vector<Hash>{root}));
  EXPECT_TRUE(hashes(call("document.find", A({T("task"), B(node.uid)}))).empty());
}

TEST_F(Served, SignalsAnswersOkAndStaysOpen) {
  auto sink = std::make_shared<RecordingSink>();
  auto server = node.loop.server_for("notes");
  server->handle_frame(M({{"op", T("signals")}, {"id", I(9)}}), sink, nullptr, session);
  server->emit("signals", A({T("document.changed")}));
  EXPECT_EQ(sink->frames(), (std::vector<cbor::Value>{M({{"sig", I(9)}, {"data", A({T("ok")})}}),
                                                      M({{"sig", I(9)}, {"data", A({T("document.changed")})}})}));
}

}  // namespace
}  // namespace velk::sdk
