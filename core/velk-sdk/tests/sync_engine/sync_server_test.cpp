#include "velk/sdk/sync_engine/sync_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "counting_persistence.h"
#include "sync_pair.h"
#include "velk/document/editing/update.h"
#include "velk/document/sqlite/connection.h"
#include "velk/document/store_ops/edit.h"
#include "velk/document/store_ops/add.h"
#include "velk/document/store_ops/trash.h"
#include "velk/sdk/sync/sync_items.h"
#include "velk/sdk/sync_engine/request_pool.h"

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
  // Links Carol for the node's identity, as Bob is; gives her session.
  const Bytes carol = Bytes(32, 0xc0);
  uint64_t link_carol() {
    PeerAddress carol_route = make_peer(0xa1, 0xc0, "notes");
    carol_route.luid = node.uid;
    node.loop.handle_app_event(online(carol_route));
    const uint64_t carol_session = *node.loop.link_session_id(carol_route);
    (*node.peer_sessions->lock_or_panic("x"))[carol_session] = carol_route;
    return carol_session;
  }
  // Sends one request on `on_session` and waits for its first answer frame.
  cbor::Value call(const std::string& op, cbor::Value args, std::optional<uint64_t> on_session = {}) {
    auto sink = std::make_shared<RecordingSink>();
    node.loop.server_for("notes")->handle_frame(M({{"op", T(op)}, {"args", args}, {"id", I(1)}}),
                                                sink, nullptr, on_session.value_or(session));
    for (int i = 0; i < 60000 && sink->size() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The id and kind ("ack", "err") of an answer frame.
std::pair<int64_t, std::string> answer_of(const cbor::Value& frame) {
  const auto& [key, id] = frame.as_map()[0];
  return {id.as_integer(), key.as_text()};
}

// Holds every read of one tree's log until opened; opens when it goes, so a
// failed assertion leaves no request waiting.
class TreeGate {
 public:
  TreeGate(SyncNode& node, const Hash& held) {
    auto counting = std::make_shared<CountingPersistence>(node.store->persistence);
    counting->before_tree_read = [held, opened = opened_](const Hash& root) {
      if (root == held) opened.wait();
    };
    node.store->persistence = counting;
  }
  ~TreeGate() { open(); }
  void open() {
    if (!opened_flag_.exchange(true)) open_.set_value();
  }

 private:
  std::promise<void> open_;
  std::shared_future<void> opened_ = open_.get_future().share();
  std::atomic<bool> opened_flag_{false};
};

// A peer that sends thousands of requests at once (while each one costs the
// database a tree walk) must neither grow a thread per request nor keep
// another peer waiting: its requests beyond a short queue are answered busy
// at once, and every request gets exactly one answer.
TEST_F(Served, AFloodFromOnePeerKeepsThreadsFewAndAnotherPeerServed) {
  for (int i = 0; i < 30; ++i) add_note(node.uid, bob, root);
  const uint64_t carol_session = link_carol();
  const Hash carols = add_note(node.uid, carol, std::nullopt);

  auto server = node.loop.server_for("notes");
  // The flood's tree walks wait until carol is answered: she must be served
  // while the flood still holds a thread and fills its queue.
  TreeGate gate(node, root);
  const std::size_t before = thread_count();
  auto flood = std::make_shared<RecordingSink>();
  constexpr int kFlood = 2000;
  std::size_t most = before;
  for (int id = 1; id <= kFlood; ++id) {
    server->handle_frame(M({{"op", T("document.pull")}, {"args", A({hv(root)})}, {"id", I(id)}}), flood,
                         nullptr, session);
    if (id % 100 == 0) most = std::max(most, thread_count());
  }
  most = std::max(most, thread_count());
  EXPECT_LE(most, before + kServedWorkers) << "threads grew with the requests";

  auto sink = std::make_shared<RecordingSink>();
  const auto asked = std::chrono::steady_clock::now();
  server->handle_frame(M({{"op", T("document.pull")}, {"args", A({hv(carols)})}, {"id", I(1)}}), sink,
                       nullptr, carol_session);
  while (sink->size() == 0 && std::chrono::steady_clock::now() - asked < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto waited = std::chrono::steady_clock::now() - asked;
  ASSERT_EQ(sink->size(), 1u) << "carol waits behind the flood";
  EXPECT_EQ(hashes(sink->frames()[0]), std::vector<Hash>{carols});
  // Carol was answered while none of the flood's tree walks could end.
  const auto early = flood->frames();
  EXPECT_TRUE(std::none_of(early.begin(), early.end(),
                           [](const cbor::Value& frame) { return answer_of(frame).second == "ack"; }));
  gate.open();

  for (int i = 0; i < 60000 && flood->size() < kFlood; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nothing answered twice
  const auto frames = flood->frames();
  ASSERT_EQ(frames.size(), std::size_t{kFlood});
  std::set<int64_t> answered;
  int served = 0;
  for (const auto& frame : frames) {
    const auto [id, kind] = answer_of(frame);
    answered.insert(id);
    if (kind == "ack") {
      ++served;
      EXPECT_EQ(hashes(frame).size(), 32u);
    } else {
      EXPECT_EQ(frame, M({{"err", I(id)}, {"data", M({{"code", I(503)}, {"msg", T("busy")}})}}));
    }
  }
  EXPECT_EQ(answered.size(), std::size_t{kFlood});
  EXPECT_GE(served, 1 + static_cast<int>(kServedQueuePerPeer));
  std::fprintf(stderr, "flood of %d: threads %zu -> %zu at most, other peer answered in %lld ms, %d served\n",
               kFlood, before, most,
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()),
               served);
}

// Every open "signals" request is sent every local change, so a peer may
// hold only a few; one more is refused, and a cancelled one frees its place.
TEST_F(Served, APeerHoldsOnlyAFewSignalsSubscriptions) {
  auto server = node.loop.server_for("notes");
  auto sink = std::make_shared<RecordingSink>();
  const int64_t asked = kMaxSignalsPerPeer + 2;
  for (int64_t id = 1; id <= asked; ++id) {
    server->handle_frame(M({{"op", T("signals")}, {"id", I(id)}}), sink, nullptr, session);
  }
  const auto other = server->open_session();
  auto others = std::make_shared<RecordingSink>();
  server->handle_frame(M({{"op", T("signals")}, {"id", I(1)}}), others, nullptr, other);
  auto frames = sink->frames();
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(asked));
  for (int64_t id = 1; id <= asked; ++id) {
    EXPECT_EQ(frames[id - 1], id <= static_cast<int64_t>(kMaxSignalsPerPeer)
                                  ? M({{"sig", I(id)}, {"data", A({T("ok")})}})
                                  : M({{"err", I(id)}, {"data", M({{"code", I(429)}, {"msg", T("too many subscriptions")}})}}));
  }
  EXPECT_EQ(others->size(), 1u);
  EXPECT_EQ(server->endpoint_size("signals"), kMaxSignalsPerPeer + 1);

  server->handle_frame(M({{"end", I(1)}}), sink, nullptr, session);
  sink->clear();
  server->handle_frame(M({{"op", T("signals")}, {"id", I(50)}}), sink, nullptr, session);
  EXPECT_EQ(sink->frames(), (std::vector<cbor::Value>{M({{"sig", I(50)}, {"data", A({T("ok")})}})}));
}

// A pull reads what its answer needs, not its tree's whole log and the
// node's whole trash; asked again from where each answer ends, it still
// gives the whole visible tree, a trashed child's log included, each entry
// once and in received order.
TEST_F(Served, APullReadsWhatItsAnswerNeedsAndItsPagesCoverTheTree) {
  std::vector<Hash> tree{root, child};
  for (int i = 0; i < 200; ++i) tree.push_back(add_note(node.uid, bob, root));
  document::Update remove;
  remove.is_delete = true;
  auto gone = document::edit(*node.store, {document::FilterPredicate::eq("hash", hv(tree[7]))}, remove, node.uid,
                             std::nullopt);
  ASSERT_TRUE(gone.ok());
  auto counting = std::make_shared<CountingPersistence>(node.store->persistence);
  node.store->persistence = counting;

  EXPECT_EQ(hashes(call("document.pull", A({hv(root), I(0), M({{"limit", I(1)}})}))), std::vector<Hash>{root});
  const std::size_t limited = counting->log_rows;
  EXPECT_LE(limited, 2u);  // the entry and the next, which shows that its millisecond ends there

  std::vector<Hash> got;
  int64_t since = 0;
  std::size_t pages = 0, most_rows = 0;
  for (; pages < 100; ++pages) {
    const auto before = counting->log_rows.load();
    const auto frame = call("document.pull", A({hv(root), I(since)}));
    most_rows = std::max(most_rows, counting->log_rows.load() - before);
    auto items = sync::decode_sync_items(frame.find("ack") != nullptr ? *frame.find("data") : cbor::Value::null());
    ASSERT_TRUE(items.ok());
    if (items->empty()) break;
    for (const auto& e : *items) got.push_back(e.hash);
    since = *items->back().received_at;
  }
  EXPECT_EQ(counting->trash_listings.load(), 0u);
  EXPECT_GT(pages, 1u);
  EXPECT_LT(most_rows, tree.size()) << "a page read the whole log of the tree";
  std::vector<Hash> want = tree;
  want.push_back(gone->hash);  // the trashed child's deletion
  EXPECT_EQ(got, want);
  std::fprintf(stderr, "pull with limit 1: %zu log rows read; %zu pages of at most %zu rows for %zu entries\n",
               limited, pages, most_rows, got.size());
}

// A pull of one entry reads the documents its answer needs, not every
// document of the tree: 500 children of the root, each visible, and the
// answer holds the root's genesis alone.
TEST_F(Served, APullOfOneEntryReadsNotEveryDocumentOfTheTree) {
  for (int i = 0; i < 500; ++i) add_note(node.uid, bob, root);
  auto counting = std::make_shared<CountingPersistence>(node.store->persistence);
  node.store->persistence = counting;
  EXPECT_EQ(hashes(call("document.pull", A({hv(root), I(0), M({{"limit", I(1)}})}))), std::vector<Hash>{root});
  std::fprintf(stderr, "pull with limit 1 of a tree of 502 documents: %zu documents read\n", counting->documents.load());
  EXPECT_LE(counting->documents.load(), 2u);
}

// One peer's answers leave in the order of its requests: its requests are
// served one at a time, so a later one can never overtake an earlier one.
TEST_F(Served, OnePeersAnswersKeepTheOrderOfItsRequests) {
  auto server = node.loop.server_for("notes");
  auto sink = std::make_shared<RecordingSink>();
  const std::vector<std::pair<const char*, cbor::Value>> requests = {
      {"document.pull", A({hv(root)})},           {"document.discover", A({})},
      {"document.find", A({T("note"), B(node.uid)})}, {"document.pull", A({hv(child)})},
      {"document.pull", A({})},                   {"document.discover", A({I(1)})},
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    server->handle_frame(M({{"op", T(requests[i].first)}, {"args", requests[i].second},
                            {"id", I(static_cast<int64_t>(i + 1))}}),
                         sink, nullptr, session);
  }
  for (int i = 0; i < 60000 && sink->size() < requests.size(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<int64_t> ids;
  for (const auto& frame : sink->frames()) ids.push_back(answer_of(frame).first);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
}


// A reader takes a document only as its whole signed log: the genesis is
// the document (its hash is the root), and every later entry is an update
// applied, and judged by the write rules, on the state the entries before it
// made. So a peer that may see a document gets all of its log, what the
// document said before it was shared with that peer included, as the
// README and the sharing view say.
TEST_F(Served, SharingADocumentServesItsWholeHistory) {
  const uint64_t carol_session = link_carol();
  const auto set = [&](const Hash& note, cbor::Value fields) {
    auto update = document::parse_update(M({{"$set", std::move(fields)}}));
    EXPECT_TRUE(update.ok());
    auto edited = document::edit(*node.store, {document::FilterPredicate::eq("hash", hv(note))}, *update, node.uid,
                                 std::nullopt);
    EXPECT_TRUE(edited.ok()) << (edited ? "" : edited.error().display());
    return edited ? edited->hash : Hash();
  };
  const auto shared_with = [](const Bytes& reader) {
    return M({{"users", M({{hex_encode(reader), cbor::Value::boolean(true)}})}});
  };
  const auto note = [&](const char* title, std::optional<cbor::Value> share) {
    Document d;
    d.set("uid", cbor::Value::bytes(node.uid));
    d.set("title", cbor::Value::text(title));
    if (share) d.set("share", *share);
    auto added = document::add(*node.store, "note", d, node.uid);
    EXPECT_TRUE(added.ok());
    return added ? *added : Hash();
  };
  // The titles of a list answer, in order; an edit shows its update.
  const auto said = [&](const cbor::Value& frame) {
    std::vector<std::string> out;
    if (!frame.is_map() || frame.find("ack") == nullptr) return out;
    auto items = sync::decode_sync_items(*frame.find("data"));
    EXPECT_TRUE(items.ok());
    if (!items) return out;
    for (const auto& e : *items) {
      auto doc = Document::from_cbor(e.data);
      EXPECT_TRUE(doc.ok());
      const cbor::Value* shown = doc->get("update") ? doc->get("update") : doc->get("title");
      out.push_back(shown ? cbor::diagnostic(*shown) : "?");
    }
    return out;
  };

  // No share, a new title, then shared with bob.
  const Hash wifi = note("wifi password hunter2", std::nullopt);
  set(wifi, M({{"title", T("shopping list")}}));
  set(wifi, M({{"share", shared_with(bob)}}));
  // Shared with carol only, edited, then moved to bob.
  const Hash party = note("surprise party", shared_with(carol));
  set(party, M({{"title", T("book club")}}));
  set(party, M({{"share", shared_with(bob)}}));

  const std::vector<std::string> wifi_log = {
      "\"wifi password hunter2\"", "{\"$set\": {\"title\": \"shopping list\"}}",
      "{\"$set\": {\"share\": {\"users\": {\"" + hex_encode(bob) + "\": true}}}}"};
  const std::vector<std::string> party_log = {
      "\"surprise party\"", "{\"$set\": {\"title\": \"book club\"}}",
      "{\"$set\": {\"share\": {\"users\": {\"" + hex_encode(bob) + "\": true}}}}"};
  EXPECT_EQ(said(call("document.pull", A({hv(wifi)}))), wifi_log);
  EXPECT_EQ(said(call("document.pull", A({hv(party)}))), party_log);
  // Discover sends the same entries, the fixture's notes among them.
  const auto discovered = said(call("document.discover", A({})));
  for (const auto& entry : {wifi_log[0], wifi_log[1], party_log[0], party_log[1]}) {
    EXPECT_NE(std::find(discovered.begin(), discovered.end(), entry), discovered.end()) << entry;
  }
  // Carol, whose share moved away, gets nothing of either any more.
  EXPECT_TRUE(said(call("document.pull", A({hv(party)}), carol_session)).empty());
  EXPECT_TRUE(said(call("document.pull", A({hv(wifi)}), carol_session)).empty());
  EXPECT_TRUE(said(call("document.discover", A({}), carol_session)).empty());
}

// Entries that share a received_at (an earlier build gave each its
// arrival's millisecond) are served, or passed over, together: an answer
// that a limit cuts never ends inside one millisecond, so the cursor the
// peer keeps (the last receivedAt it got) never passes an entry it was not
// sent or that was not judged hidden. Pulling from where each answer ends
// gives every visible entry, whatever the limit.
TEST_F(Served, APullWithALimitNeverEndsInsideOneMillisecond) {
  const Hash with_hidden = add_note(node.uid, bob, root);
  // The hidden entry is read first: a page gives entries of one millisecond
  // in hash order.
  Hash hidden = add_note(node.uid, Bytes(32, 0x77), root);
  while (!(hidden < with_hidden)) hidden = add_note(node.uid, Bytes(32, 0x77), root);
  const Hash first_of_two = add_note(node.uid, bob, root);
  const Hash second_of_two = add_note(node.uid, bob, root);
  {
    // What an earlier build stored: the entries of each pair in one millisecond.
    auto db = document::sqlite::open_plain_ds(temp_db_path("served"));
    ASSERT_TRUE(db.ok());
    const auto same_ms = [&](const Hash& moved, const Hash& to) {
      const std::string sql = "UPDATE _ds_log SET received_at = (SELECT received_at FROM _ds_log WHERE hash = x'" +
                              to.hex() + "') WHERE hash = x'" + moved.hex() + "'";
      ASSERT_EQ(sqlite3_exec((*db)->db(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    };
    same_ms(hidden, with_hidden);
    same_ms(second_of_two, first_of_two);
  }
  // Each visible entry once; the order inside one millisecond is the store's.
  const std::multiset<Hash> want = {root, child, with_hidden, first_of_two, second_of_two};
  for (const int64_t limit : {1, 2, 3}) {
    std::vector<Hash> got;
    int64_t since = 0;
    for (int pages = 0; pages < 20; ++pages) {
      const auto frame = call("document.pull", A({hv(root), I(since), M({{"limit", I(limit)}})}));
      auto items = sync::decode_sync_items(frame.find("ack") != nullptr ? *frame.find("data") : cbor::Value::null());
      ASSERT_TRUE(items.ok());
      if (items->empty()) break;
      for (const auto& e : *items) got.push_back(e.hash);
      since = *items->back().received_at;
    }
    EXPECT_EQ(std::multiset<Hash>(got.begin(), got.end()), want) << "limit " << limit;
  }
}

}  // namespace
}  // namespace velk::sdk
