#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "fakes.h"
#include "velk/document/store_ops/add.h"
#include "velk/document/store_ops/inject.h"
#include "velk/document/store_ops/visibility.h"

namespace velk::document {
namespace {

using testing::FakePersistence;
using testing::FakeRenderer;

const Bytes kBob(32, 0xb0);
cbor::Value hv(const Hash& h) { return cbor::Value::bytes(Bytes(h.bytes().begin(), h.bytes().end())); }

SyncItem item_of(const Document& envelope) {
  SyncItem item;
  item.data = envelope.hashable_bytes().value();
  item.hash = sha256_digest(item.data);
  return item;
}

Document envelope(const Hash& root, std::optional<Hash> prev, std::int64_t time, cbor::Value update,
                  const Bytes& actor = kBob) {
  Document e;
  e.set("root", hv(root));
  if (prev) e.set("prev", hv(*prev));
  e.set("uid", cbor::Value::bytes(actor));
  e.set("time", cbor::Value::integer(time));
  e.set("update", std::move(update));
  return e;
}

cbor::Value set_title(const char* t) {
  cbor::Map inner{{cbor::Value::text("title"), cbor::Value::text(t)}};
  return cbor::Value::map({{cbor::Value::text("$set"), cbor::Value::map(inner)}});
}

struct Intake : ::testing::Test {
  std::shared_ptr<FakePersistence> db = std::make_shared<FakePersistence>();
  std::shared_ptr<FakeRenderer> renderer = std::make_shared<FakeRenderer>();
  DocumentStore store{db};
  Hash root;
  Intake() {
    store.render_handler = renderer;
    Document d;
    d.set("uid", cbor::Value::bytes(kBob));
    d.set("title", cbor::Value::text("a"));
    d.set("time", cbor::Value::integer(1000));
    root = add(store, "note", d, kBob).value();
  }
  InjectOutcome apply(const Document& e) {
    auto r = inject(store, item_of(e), kBob);
    EXPECT_TRUE(r.ok()) << (r ? "" : r.error().display());
    return r.ok() ? r.value() : InjectOutcome::rejected("error");
  }
  std::string title() { return db->docs.at(root).doc.get("title")->as_text(); }
};

TEST_F(Intake, ApplyEnvelopeOutcomes) {
  const Hash unknown = testing::hash_of(7);
  cbor::Value restore = cbor::Value::map({{cbor::Value::text("$restore"), cbor::Value::boolean(true)}});
  struct Case { Document env; std::string reason; };
  Document no_prev_restore = envelope(root, std::nullopt, 2000, restore);
  const std::vector<Case> cases = {
      {envelope(unknown, unknown, 2000, set_title("x")), "edit references unknown root " + unknown.hex()},
      {envelope(unknown, unknown, 2000, restore), "restore references unknown root " + unknown.hex()},
  };
  for (const auto& c : cases) {
    const auto size = db->log.size();
    EXPECT_EQ(apply(c.env), InjectOutcome::rejected(c.reason));
    EXPECT_EQ(db->log.size(), size);
  }
  // Without a prev there is nothing to place the entry after: malformed.
  std::vector<RenderOp> renders;
  auto r = apply_envelope(store, testing::hash_of(1), no_prev_restore, item_of(no_prev_restore), 5, kBob,
                          renders);
  EXPECT_EQ(r.value(), InjectOutcome::refused("edit envelope without a usable prev"));
  Document neither;
  neither.set("update", set_title("x"));
  EXPECT_EQ(apply_envelope(store, testing::hash_of(1), neither, item_of(neither), 5, kBob, renders).value(),
            InjectOutcome::refused("edit envelope without a usable prev"));
  Document no_update;
  no_update.set("root", hv(root));
  no_update.set("prev", hv(root));
  EXPECT_TRUE(apply_envelope(store, testing::hash_of(1), no_update, item_of(no_update), 5, kBob, renders)
                  .error().is<StoreError::Operator>());
  EXPECT_TRUE(renders.empty());
}

TEST_F(Intake, FastPathAndReplayMergeOrder) {
  // Write rules deny by default; give bob the field.
  db->docs.at(root).doc.set("write", cbor::Value::map({{cbor::Value::text("title"),
      cbor::Value::map({{cbor::Value::text("allow"), cbor::Value::text("any")}})}}));
  const Document late = envelope(root, root, 3000, set_title("late"));
  const InjectOutcome first = apply(late);
  ASSERT_EQ(first, InjectOutcome::applied()) << first.reason;
  const Hash late_hash = sha256_digest(item_of(late).data);
  EXPECT_EQ(db->docs.at(root).prev_edit, late_hash);  // extended the head
  EXPECT_EQ(title(), "late");
  // An older entry goes through the replay: the later value wins.
  EXPECT_EQ(apply(envelope(root, root, 2000, set_title("early"))), InjectOutcome::applied());
  EXPECT_EQ(title(), "late");
  EXPECT_EQ(db->docs.at(root).prev_edit, late_hash);
  EXPECT_EQ(apply(late), InjectOutcome::already_known());
}

TEST_F(Intake, InjectChecksBansAndSignatures) {
  auto verifier = std::make_shared<testing::FakeVerifier>();
  store.verifier = verifier;
  Document e = envelope(root, root, 2000, set_title("x"));
  SyncItem item = item_of(e);
  EXPECT_EQ(inject(store, item, kBob).value(), InjectOutcome::refused("invalid signature"));
  const Bytes u1 = kBob, u2(32, 2), u3(32, 3);
  // Its writer's signature is of a signer not known here, and the others
  // cannot carry it: it waits for that signer.
  item.signatures = std::vector<Signature>{{u3, "ed25519", {}, {}, {}},
                                           {u1, "ed25519", {}, Bytes{9}, {}},
                                           {u2, "ed25519", {}, {}, {}}};
  verifier->by_signer[Bytes{9}] = VerifyOutcome::Unknown;
  EXPECT_EQ(inject(store, item, kBob).value(), InjectOutcome::unknown_signer(u1, Bytes{9}));
  EXPECT_THAT(verifier->asked, ::testing::ElementsAre(u3, u1, u2));
  db->bans.insert(root);
  EXPECT_EQ(inject(store, item, kBob).value(),
            InjectOutcome::rejected("root " + root.hex() + " is banned on this node"));
}

// The signatures of a reply go to the verifier together, every one of
// every entry. An entry stands by a valid signature of its writer and is
// stored with its valid signatures alone, each with the claim it was
// checked against: another that fails or whose signer is unknown never
// stops it. Without one, an unknown signer has it
// wait and a failed signature refuses it.
TEST_F(Intake, APulledReplysSignaturesAreCheckedTogether) {
  db->docs.at(root).doc.set("write", cbor::Value::map({{cbor::Value::text("title"),
      cbor::Value::map({{cbor::Value::text("allow"), cbor::Value::text("any")}})}}));
  auto verifier = std::make_shared<testing::FakeVerifier>();
  store.verifier = verifier;
  const Bytes a(32, 1), b(32, 2), forged(32, 3), unknown(32, 4), never(32, 5);
  verifier->by_uid[forged] = VerifyOutcome::Invalid;
  verifier->by_uid[unknown] = VerifyOutcome::Unknown;
  // Each entry names its first signer as its actor.
  auto signed_by = [&](std::vector<Bytes> uids, const char* title, std::int64_t time) {
    SyncItem item = item_of(envelope(root, root, time, set_title(title), uids.front()));
    item.signatures = std::vector<Signature>{};
    for (auto& uid : uids) item.signatures->push_back({std::move(uid), "ed25519", {}, {}, {}});
    return item;
  };
  const std::vector<SyncItem> items{signed_by({a}, "a", 2000),           signed_by({forged}, "f", 2001),
                                    signed_by({a, b}, "ab", 2002),      signed_by({b, unknown, never, forged}, "u", 2003),
                                    signed_by({unknown, a}, "n", 2004), signed_by({forged, unknown}, "x", 2005)};
  ::testing::internal::CaptureStderr();
  const auto outcomes = inject_pulled_entries(store, kBob, items, false);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_EQ(outcomes.size(), 6u);
  EXPECT_EQ(outcomes[0].kind, PulledEntryOutcome::Kind::Applied);
  EXPECT_EQ(outcomes[1].kind, PulledEntryOutcome::Kind::Refused);
  EXPECT_EQ(outcomes[2].kind, PulledEntryOutcome::Kind::Applied);
  EXPECT_EQ(outcomes[3].kind, PulledEntryOutcome::Kind::Applied);
  EXPECT_EQ(outcomes[4], (PulledEntryOutcome{PulledEntryOutcome::Kind::UnknownSigner, unknown, std::nullopt}));
  EXPECT_EQ(outcomes[5], (PulledEntryOutcome{PulledEntryOutcome::Kind::UnknownSigner, unknown, std::nullopt}));
  EXPECT_THAT(verifier->calls, ::testing::ElementsAre(12));
  EXPECT_THAT(verifier->asked, ::testing::ElementsAre(a, forged, a, b, b, unknown, never, forged, unknown, a, forged, unknown));
  EXPECT_TRUE(db->get_log_entry(items[0].hash).value());
  EXPECT_FALSE(db->get_log_entry(items[1].hash).value());
  EXPECT_TRUE(db->get_log_entry(items[2].hash).value());
  const auto stored = db->get_log_entry(items[3].hash).value();
  ASSERT_TRUE(stored);
  std::vector<Signature> taken{(*items[3].signatures)[0], (*items[3].signatures)[2]};
  for (auto& s : taken) s.claim = signing_payload(Intent::edit(root, 2003)).value();
  EXPECT_EQ(*stored->signatures, taken);
}

// Signatures checked ahead, beside another batch being stored: only intact
// entries whose every signature is valid count as checked, the check reads
// nothing from the database, and a checked entry (or one found refused or
// of an unknown signer) is not verified again.
TEST_F(Intake, SignaturesCheckedAheadAreNotCheckedAgain) {
  auto verifier = std::make_shared<testing::FakeVerifier>();
  store.verifier = verifier;
  const Bytes good(32, 1), unknown(32, 2), forged(32, 3);
  verifier->by_uid[unknown] = VerifyOutcome::Unknown;
  verifier->by_uid[forged] = VerifyOutcome::Invalid;
  // Each entry names its signer as its actor.
  auto signed_by = [&](const Bytes& uid, const char* title, std::int64_t time) {
    SyncItem item = item_of(envelope(root, root, time, set_title(title), uid));
    item.signatures = std::vector<Signature>{{uid, "ed25519", {}, {}, {}}};
    return item;
  };
  SyncItem tampered = signed_by(good, "t", 2004);
  tampered.hash = testing::hash_of(0xab);
  // The first entry's data again, under a forged signature of its writer.
  verifier->by_signer[Bytes{0x0f}] = VerifyOutcome::Invalid;
  SyncItem resigned = signed_by(good, "a", 2000);
  resigned.signatures = std::vector<Signature>{{good, "ed25519", {}, Bytes{0x0f}, {}}};
  const std::vector<SyncItem> items{signed_by(good, "a", 2000), signed_by(unknown, "u", 2001),
                                    signed_by(forged, "f", 2002), item_of(envelope(root, root, 2003, set_title("n"))),
                                    tampered, resigned};
  db->calls.clear();
  const CheckedSignatures checked = check_signatures_ahead(store, items);
  ASSERT_EQ(checked.valid.size(), 1u);
  EXPECT_TRUE(checked.covers(items[0].hash, items[0].signatures));
  EXPECT_FALSE(checked.covers(resigned.hash, resigned.signatures));
  EXPECT_TRUE(db->calls.empty());

  // The same data under the forged signature was found invalid ahead: it is
  // refused without a second check.
  ASSERT_NE(checked.refusal_of(resigned.hash, resigned.signatures), nullptr);
  EXPECT_EQ(checked.refusal_of(items[0].hash, items[0].signatures), nullptr);
  verifier->asked.clear();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(inject_pulled_entries(store, kBob, std::span(&resigned, 1), false, &checked)[0].kind,
            PulledEntryOutcome::Kind::Refused);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(verifier->asked.empty());

  verifier->asked.clear();
  ::testing::internal::CaptureStderr();
  const auto outcomes = inject_pulled_entries(store, kBob, std::span(items).first(1), false, &checked);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].kind, PulledEntryOutcome::Kind::Applied);
  EXPECT_TRUE(verifier->asked.empty());
  // A signer found unknown ahead is taken for unknown without a second
  // check; an entry not checked ahead is verified as ever.
  EXPECT_EQ(inject_pulled_entries(store, kBob, std::span(items).subspan(1, 1), false, &checked)[0].kind,
            PulledEntryOutcome::Kind::UnknownSigner);
  EXPECT_TRUE(verifier->asked.empty());
  SyncItem unchecked = signed_by(unknown, "v", 2005);
  EXPECT_EQ(inject_pulled_entries(store, kBob, std::span(&unchecked, 1), false, &checked)[0].kind,
            PulledEntryOutcome::Kind::UnknownSigner);
  EXPECT_THAT(verifier->asked, ::testing::ElementsAre(unknown));
}

// The renders of one pulled reply reach the render handler as one batch,
// after the entries are committed; an entry whose renders fail stays stored
// and counts as applied: the puller passes it, and its root is rendered
// again from the store.
TEST_F(Intake, APulledReplyIsOneRenderBatchAfterItsCommit) {
  // A slice long enough for the whole reply, however slow the machine.
  store.intake_slice = std::chrono::hours(1);
  db->docs.at(root).doc.set("write", cbor::Value::map({{cbor::Value::text("title"),
      cbor::Value::map({{cbor::Value::text("allow"), cbor::Value::text("any")}})}}));
  std::vector<SyncItem> first{item_of(envelope(root, root, 2000, set_title("a")))};
  first.push_back(item_of(envelope(root, first[0].hash, 2001, set_title("b"))));
  renderer->calls.clear();
  std::vector<std::string> order;
  db->on_call = [&](const std::string& name) {
    if (renderer->calls.empty()) order.push_back(name);
  };
  const auto taken = inject_pulled_entries(store, kBob, first, false);
  db->on_call = nullptr;
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].kind, PulledEntryOutcome::Kind::Applied);
  EXPECT_EQ(taken[1].kind, PulledEntryOutcome::Kind::Applied);
  EXPECT_THAT(renderer->calls, ::testing::ElementsAre("batch of 2"));
  EXPECT_THAT(order, ::testing::Contains("append_log").Times(2));

  const std::vector<SyncItem> second{item_of(envelope(root, first[1].hash, 2002, set_title("c")))};
  renderer->fail = "disk full";
  ::testing::internal::CaptureStderr();
  const auto taken_anyway = inject_pulled_entries(store, kBob, second, false);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(taken_anyway.size(), 1u);
  EXPECT_EQ(taken_anyway[0].kind, PulledEntryOutcome::Kind::Applied);
  EXPECT_TRUE(db->get_log_entry(second[0].hash).value());
  EXPECT_EQ(title(), "c");
  EXPECT_EQ(err, "[render] " + root.hex() + ": disk full; stale until rendered again in full\n");
}

// An entry that fails after its first writes takes its renders back with
// them: a deletion whose cascade trashed the child, then failed on the parent.
TEST_F(Intake, AFailedEntryOfABatchRendersNothing) {
  db->docs.at(root).doc.set("write", cbor::Value::map({{cbor::Value::text("$delete"), cbor::Value::text("any")}}));
  Document child;
  child.set("_type", cbor::Value::text("note"));
  child.set("parent", hv(root));
  db->docs[testing::hash_of(0xc1)] = StoredDocument{child, kBob, std::nullopt};
  int trashed = 0;
  db->on_call = [&](const std::string& name) {
    if (name == "put_trash" && ++trashed == 2) db->fail_on = "put_trash";
  };
  const cbor::Value deletion = cbor::Value::map({{cbor::Value::text("$delete"), cbor::Value::boolean(true)}});
  const std::vector<SyncItem> items{item_of(envelope(root, root, 2000, deletion))};
  renderer->calls.clear();
  ::testing::internal::CaptureStderr();
  const auto outcomes = inject_pulled_entries(store, kBob, items, false);
  (void)::testing::internal::GetCapturedStderr();
  db->on_call = nullptr;
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].kind, PulledEntryOutcome::Kind::Dropped);
  EXPECT_EQ(trashed, 2);
  EXPECT_TRUE(renderer->calls.empty());
}

TEST_F(Intake, InjectPulledEntryDropsMismatchedBytes) {
  SyncItem item = item_of(envelope(root, root, 2000, set_title("x")));
  item.hash = testing::hash_of(0xab);
  ::testing::internal::CaptureStderr();
  auto out = inject_pulled_entry(store, kBob, item);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.kind, PulledEntryOutcome::Kind::Dropped);
  EXPECT_EQ(err, "[sync] envelope hash mismatch for abababababab — dropped\n");
}

// Entries of one root are taken strictly one after another. Those of two
// roots have their signatures checked at the same time (each check waits on
// the core); only their commits and renders take turns.
class JoiningVerifier final : public SignatureVerifier {
 public:
  std::atomic<int> inside{0}, peak{0};
  VerifyOutcome verify(std::span<const std::uint8_t>, const Hash&, const Signature&,
                       std::span<const std::uint8_t>, std::span<const std::uint8_t>) override {
    int now = ++inside;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
    // Stay inside until the other thread joins, or long enough that it
    // would have, had its root's queue let it: a loaded machine may start
    // the second thread late.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (peak.load() < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    --inside;
    return VerifyOutcome::Valid;
  }
};

TEST_F(Intake, OneRootInOrderTwoRootsVerifyConcurrently) {
  auto verifier = std::make_shared<JoiningVerifier>();
  store.verifier = verifier;
  auto signed_edit = [](const Hash& of, std::int64_t time) {
    SyncItem item = item_of(envelope(of, of, time, set_title("x")));
    item.signatures = std::vector<Signature>{{kBob, "ed25519", {}, {}, {}}};
    return item;
  };
  auto run_pair = [&](const Hash& a, const Hash& b) {
    verifier->peak = 0;
    std::thread t1([&] { (void)inject(store, signed_edit(a, 2000), kBob); });
    std::thread t2([&] { (void)inject(store, signed_edit(b, 2001), kBob); });
    t1.join();
    t2.join();
    return verifier->peak.load();
  };
  EXPECT_EQ(run_pair(testing::hash_of(1), testing::hash_of(1)), 1);
  EXPECT_EQ(run_pair(testing::hash_of(1), testing::hash_of(2)), 2);
}

TEST(Visibility, ShareVisibleTable) {
  const Bytes peer(32, 0xcc);
  const std::string peer_hex = hex_encode(peer);
  const Hash doc_hash = testing::hash_of(4);
  auto with_share = [](cbor::Map share) {
    Document d;
    d.set("share", cbor::Value::map(std::move(share)));
    return d;
  };
  auto users = [&](cbor::Value key_or_array) {
    return with_share({{cbor::Value::text("users"), std::move(key_or_array)}});
  };
  ShareContext ctx;
  ctx.tokens = {"user_" + peer_hex, "team_x"};
  struct Case { const char* name; Bytes peer; Document doc; bool visible; };
  Document own;
  own.set("uid", cbor::Value::bytes(peer));
  const std::vector<Case> cases = {
      {"wildcard", Bytes{'*'}, Document(), true},
      {"author", peer, own, true},
      {"own document", Bytes(doc_hash.bytes().begin(), doc_hash.bytes().end()), Document(), true},
      {"public true", peer, with_share({{cbor::Value::text("public"), cbor::Value::boolean(true)}}), true},
      {"public false", peer, with_share({{cbor::Value::text("public"), cbor::Value::boolean(false)}}), false},
      {"users map", peer, users(cbor::Value::map({{cbor::Value::text(peer_hex), cbor::Value::boolean(true)}})), true},
      {"users array", peer, users(cbor::Value::array({cbor::Value::text(peer_hex)})), false},
      {"token", peer, with_share({{cbor::Value::text("tokens"), cbor::Value::array({cbor::Value::text("team_x")})}}), true},
      {"other peer", Bytes(32, 0xdd), users(cbor::Value::map({{cbor::Value::text(peer_hex), cbor::Value::boolean(true)}})), false},
      {"nothing", peer, Document(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(share_visible(c.peer, doc_hash, c.doc, ctx), c.visible) << c.name;
  }
  // Inherited share follows parents and stops at a cycle.
  const Hash a = testing::hash_of(0xa), b = testing::hash_of(0xb);
  auto child_of = [&](const Hash& parent) {
    Document d = with_share({{cbor::Value::text("ref"), cbor::Value::text("parent")}});
    d.set("parent", hv(parent));
    return d;
  };
  std::map<Hash, Document> docs{{a, child_of(b)}, {b, child_of(a)}};
  ctx.loader = [&](const Hash& h) -> std::optional<Document> {
    auto it = docs.find(h);
    return it == docs.end() ? std::nullopt : std::optional<Document>(it->second);
  };
  EXPECT_FALSE(share_visible(peer, a, docs[a], ctx));
  docs[b] = users(cbor::Value::map({{cbor::Value::text(peer_hex), cbor::Value::boolean(true)}}));
  EXPECT_TRUE(share_visible(peer, a, docs[a], ctx));
}

TEST(Visibility, DiscoverEntriesRespectsSinceLocalUidAndSharing) {
  auto db = std::make_shared<FakePersistence>();
  DocumentStore store{db};
  const Bytes peer(32, 0xcc), me(32, 0x11), other(32, 0x22);
  const std::string peer_hex = hex_encode(peer);
  auto put = [&](std::uint8_t fill, const Bytes& luid, bool shared, std::int64_t received) {
    const Hash h = testing::hash_of(fill);
    Document d;
    d.set("_type", cbor::Value::text("note"));
    if (shared) {
      d.set("share", cbor::Value::map({{cbor::Value::text("users"),
          cbor::Value::map({{cbor::Value::text(peer_hex), cbor::Value::boolean(true)}})}}));
    }
    db->docs[h] = StoredDocument{d, luid, h};
    db->log.push_back(LogEntry{h, std::nullopt, h, "note", 1, received, {}, std::nullopt});
    return h;
  };
  const Hash shared_late = put(1, me, true, 300);
  const Hash shared_early = put(2, me, true, 100);
  put(3, me, false, 200);
  put(4, other, true, 250);
  const Hash at_cursor = put(5, me, true, 50);
  auto items = discover_entries(store, peer, me, 50, {});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].hash, shared_early);
  EXPECT_EQ(items[1].hash, shared_late);
  EXPECT_EQ(discover_entries(store, peer, std::nullopt, 0, {"note"}).size(), 4u);
  (void)at_cursor;
  db->fail_on = "get_document";  // a root that cannot be judged fails the answer
  EXPECT_TRUE(discover_entries(store, peer, me, 0, {}).empty());
}

// A note whose share lists `peer`.
Document note_shared_with(const Bytes& peer) {
  Document d;
  d.set("_type", cbor::Value::text("note"));
  d.set("share", cbor::Value::map({{cbor::Value::text("users"),
      cbor::Value::map({{cbor::Value::text(hex_encode(peer)), cbor::Value::boolean(true)}})}}));
  return d;
}

// A page of a large share must not ask the log once per shared root: that
// made bulk sync quadratic.
TEST(Visibility, DiscoverReadsTheLogOncePerPage) {
  auto db = std::make_shared<FakePersistence>();
  DocumentStore store{db};
  const Bytes peer(32, 0xcc), me(32, 0x11);
  const Document d = note_shared_with(peer);
  for (std::uint8_t fill = 1; fill <= 40; ++fill) {
    const Hash h = testing::hash_of(fill);
    db->docs[h] = StoredDocument{d, me, h};
    db->log.push_back(LogEntry{h, std::nullopt, h, "note", 1, 1000 - fill, {}, std::nullopt});
  }
  auto count = [&](const char* name) { return std::count(db->calls.begin(), db->calls.end(), name); };
  const auto items = discover_entries(store, peer, me, 980, {});
  ASSERT_EQ(items.size(), 19u);  // received 981 … 999
  EXPECT_EQ(items.front().hash, testing::hash_of(19));
  EXPECT_EQ(items.back().hash, testing::hash_of(1));
  EXPECT_EQ(count("log_received_after"), 1);
  EXPECT_EQ(count("log_received_since"), 0);
  EXPECT_TRUE(discover_entries(store, peer, me, 999, {}).empty());
  db->fail_on = "log_received_after";
  EXPECT_TRUE(discover_entries(store, peer, me, 0, {}).empty());
}

// A discover reads what one reply holds: pages end at a change of
// received_at once their entries passed the asked size, and walking the pages
// from each one's last cursor gives every visible entry once, in order.
TEST(Visibility, DiscoverPagesEndAtAGroupAndTogetherGiveEverything) {
  auto db = std::make_shared<FakePersistence>();
  DocumentStore store{db};
  const Bytes peer(32, 0xcc), me(32, 0x11);
  const Document shared = note_shared_with(peer);
  Document other = shared;
  other.set("share", cbor::Value::map());
  // 60 documents, every third not shared; received_at in pairs (a group of
  // two entries per value), 100 bytes each.
  std::vector<Hash> expected;
  for (std::uint8_t n = 1; n <= 60; ++n) {
    const Hash h = testing::hash_of(n);
    const bool visible = n % 3 != 0;
    db->docs[h] = StoredDocument{visible ? shared : other, me, h};
    db->log.push_back(LogEntry{h, std::nullopt, h, "note", 1, 100 + (n + 1) / 2, Bytes(100, n), std::nullopt});
    if (visible) expected.push_back(h);
  }
  std::vector<Hash> seen;
  std::int64_t since = 0;
  for (int pages = 0; pages < 100; ++pages) {
    const auto page = discover_entries(store, peer, me, since, {}, 450);
    if (page.empty()) break;
    // Past 450 bytes only to finish the last group: at most 4 + 1 entries.
    EXPECT_LE(page.size(), 6u);
    for (const auto& item : page) seen.push_back(item.hash);
    since = *page.back().received_at;
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(discover_entries(store, peer, me, 0, {}).size(), expected.size());

  // Signatures travel too: entries whose signatures outweigh their data
  // fill the asked size in fewer entries.
  for (auto& entry : db->log) {
    entry.signatures = std::vector<Signature>{{Bytes(32, 1), "ed25519", Bytes(64, 2), Bytes(32, 3), Bytes(40, 4)}};
  }
  const auto signed_page = discover_entries(store, peer, me, 0, {}, 450);
  EXPECT_GE(signed_page.size(), 2u);
  EXPECT_LE(signed_page.size(), 3u);
}

}  // namespace
}  // namespace velk::document
