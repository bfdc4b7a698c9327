/*
 * Exercises adding, editing, deleting, restoring and replaying documents through a DocumentStore
 * backed by an in-memory persistence fake and a recording renderer. A test starts from a genesis
 * made by add, runs edits against it, then reads the fake's public state: the order of calls, the
 * log, the current rows, the trash and the batches sent to be rendered. The log and the rows are
 * checked against each other, since a row's prev_edit has to name the newest log entry applied to
 * it. Failures are injected by setting the fakes' fail fields between steps, so the order of
 * statements inside a test matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"
#include "velk/document/store_ops/add.h"
#include "velk/document/store_ops/edit.h"
#include "velk/document/store_ops/trash.h"
#include "velk/document/store_ops/versions.h"

namespace velk::document {
namespace {

using testing::FakePersistence;
using testing::FakeRenderer;
using testing::FakeSigner;
using ::testing::ElementsAre;

cbor::Value bytes(const Bytes& b) { return cbor::Value::bytes(b); }
cbor::Value text(const char* s) { return cbor::Value::text(s); }
const Bytes kAlice(32, 0xa1);

// Shared setup: one store over fresh fakes for each test, with no signer until a test installs
// one. Write-rule checks are off, so a test that depends on them has to turn them on itself.
struct Fixture : ::testing::Test {
  std::shared_ptr<FakePersistence> db = std::make_shared<FakePersistence>();
  std::shared_ptr<FakeRenderer> renderer = std::make_shared<FakeRenderer>();
  DocumentStore store{db};
  Fixture() {
    store.render_handler = renderer;
    store.check_write_rules = false;
  }

  // Adds a "note" owned by kAlice and returns its root hash. The time is fixed at 1000, which the
  // signature test relies on when it rebuilds the create payload. A failed add is reported by the
  // EXPECT before value() is reached.
  Hash add_doc(const char* title, std::optional<Hash> parent = std::nullopt) {
    Document d;
    d.set("uid", bytes(kAlice));
    d.set("title", text(title));
    d.set("time", cbor::Value::integer(1000));
    if (parent) d.set("parent", bytes(Bytes(parent->bytes().begin(), parent->bytes().end())));
    auto h = add(store, "note", d, kAlice);
    EXPECT_TRUE(h.ok()) << (h ? "" : h.error().display());
    return h.value();
  }
  // Builds the smallest filter that edit accepts: a single equality on "hash" with the full 32
  // bytes.
  static EditFilter by(const Hash& h) {
    return {FilterPredicate::eq("hash", bytes(Bytes(h.bytes().begin(), h.bytes().end())))};
  }
  static Update set_title(const char* t) {
    Update u;
    u.set["title"] = text(t);
    return u;
  }
};

TEST_F(Fixture, AddStoresRowThenGenesisThenRenders) {
  auto signer = std::make_shared<FakeSigner>();
  store.signer = signer;
  // Cleared so that the comparison below sees only the calls made by add. Here the row goes in
  // before the log entry, the reverse of what an edit does.
  db->calls.clear();
  const Hash root = add_doc("a");
  EXPECT_THAT(db->calls, ElementsAre("put_document", "append_log"));
  ASSERT_EQ(db->log.size(), 1u);
  const LogEntry& g = db->log[0];
  // A genesis is its own root and has no predecessor. Later entries carry the root unchanged and
  // name the entry before them in prev.
  EXPECT_EQ(g.hash, root);
  EXPECT_EQ(g.root, root);
  EXPECT_FALSE(g.prev);
  EXPECT_EQ(g.doc_type, "note");
  ASSERT_TRUE(g.signatures);
  // The claim the signer did not give is filled in with the create payload.
  EXPECT_EQ(g.signatures->at(0).claim, signing_payload(Intent::create("note", 1000)).value());
  const StoredDocument& row = db->docs.at(root);
  EXPECT_EQ(row.prev_edit, root);
  EXPECT_TRUE(row.doc.get("signed"));
  // The signature is not part of the content hash.
  EXPECT_EQ(row.doc.content_hash().value(), root);
  ASSERT_EQ(renderer->batches.size(), 1u);
  EXPECT_EQ(std::get<Upsert>(renderer->batches[0][0]).hash, root);
}

// Table of rejected fields. A uid that is not bytes counts as missing, and the second case has
// both fields wrong to pin that uid is judged before parent. An explicit null parent is refused
// too: only leaving the field out means no parent.
TEST_F(Fixture, AddRefusesBadUidAndParent) {
  struct Case { cbor::Value uid; std::optional<cbor::Value> parent; std::string display; };
  const std::vector<Case> cases = {
      {text("x"), std::nullopt, "missing required field: uid"},
      {text("x"), text("p"), "missing required field: uid"},
      {bytes(kAlice), cbor::Value::null(),
       "invalid field shape: 'parent' must be a 32-byte hash or not set; got null"},
      {bytes(kAlice), bytes(Bytes(31, 1)),
       "invalid field shape: 'parent' must be a 32-byte hash or not set; got bytes"},
      {bytes(kAlice), text("p"),
       "invalid field shape: 'parent' must be a 32-byte hash or not set; got text"},
  };
  for (const auto& c : cases) {
    Document d;
    d.set("uid", c.uid);
    if (c.parent) d.set("parent", *c.parent);
    auto r = add(store, "note", d, kAlice);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.display);
  }
  // Validation comes before any persistence call, reads included, so a rejected document leaves no
  // trace in the call log.
  EXPECT_TRUE(db->calls.empty());
}

TEST_F(Fixture, AddReplacesInvalidTimeAndType) {
  Document d;
  d.set("uid", bytes(kAlice));
  d.set("_type", text("other"));
  d.set("time", cbor::Value::integer(-1));
  // Taken before add, so a replacement time read from the clock cannot be smaller. The stored -1
  // would fail the comparison below.
  const auto before = now_millis();
  const Hash root = add(store, "note", d, kAlice).value();
  const Document& stored = db->docs.at(root).doc;
  EXPECT_EQ(stored.doc_type(), "note");
  EXPECT_GE(*stored.time(), before);
}

TEST_F(Fixture, EditAppendsLogBeforeRowAndChainsPrev) {
  const Hash root = add_doc("a");
  db->calls.clear();
  auto first = edit(store, by(root), set_title("b"), kAlice, 2000);
  ASSERT_TRUE(first.ok()) << first.error().display();
  // The row is found, read again under the root's lock (its genesis looked
  // up once: its type chooses the log rule), and once more in the
  // transaction that writes, which takes the change only from that state and
  // ends by lifting any refusal waiting for the root.
  EXPECT_THAT(db->calls, ElementsAre("get_document", "get_document", "get_log_entry", "get_document", "append_log",
                                     "put_document", "lift_refusals"));
  // Addressed by the first edit's hash rather than the root's. It still lands in the same root,
  // with prev naming the first edit.
  auto second = edit(store, by(first->hash), set_title("c"), kAlice, 3000);
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(db->log.size(), 3u);
  EXPECT_EQ(db->log[1].prev, root);
  EXPECT_EQ(db->log[2].prev, first->hash);
  EXPECT_EQ(db->log[2].root, root);
  // The row stays keyed by the root while prev_edit moves forward to the newest entry.
  EXPECT_EQ(db->docs.at(root).prev_edit, second->hash);
  EXPECT_EQ(*db->docs.at(root).doc.get("title"), text("c"));
  // The envelope records only what changed among share/write.
  auto env = Document::from_cbor(db->log[2].cbor).value();
  EXPECT_FALSE(env.get("share"));
  EXPECT_EQ(env.content_hash().value(), second->hash);
}

// Each refused edit must leave the log at the genesis alone. An In predicate on "hash" does not
// satisfy the filter rule even with one value, an unknown hash gives NotFound, and a known hash
// whose other predicate does not match gives a Filter error.
TEST_F(Fixture, EditErrorsWriteNothing) {
  const Hash root = add_doc("a");
  const Bytes root_bytes(root.bytes().begin(), root.bytes().end());
  struct Case { EditFilter filter; Update update; std::string display; };
  Update both;
  both.is_delete = both.is_restore = true;
  Update bad_inc;
  bad_inc.inc["title"] = 1;
  const std::vector<Case> cases = {
      {{FilterPredicate::in("hash", {bytes(root_bytes)})}, set_title("x"),
       "filter: invalid filter: edit filter must contain a 'hash' predicate"},
      {{FilterPredicate::eq("hash", bytes(Bytes(31, 0)))}, set_title("x"),
       "filter: invalid filter: edit filter 'hash' must be 32 bytes, got "
       "Bytes(h'00000000000000000000000000000000000000000000000000000000000000')"},
      {by(root), both, "operator: invalid update shape: $restore and $delete are mutually exclusive"},
      {by(testing::hash_of(9)), set_title("x"), "document not found"},
      {{FilterPredicate::eq("hash", bytes(root_bytes)), FilterPredicate::eq("title", text("zz"))},
       set_title("x"), ""},
  };
  for (const auto& c : cases) {
    auto r = edit(store, c.filter, c.update, kAlice, 5);
    ASSERT_FALSE(r.ok());
    if (!c.display.empty()) {
      EXPECT_EQ(r.error().display(), c.display);
    } else {
      // An empty display marks the case where only the kind of error is checked, not its text.
      EXPECT_TRUE(r.error().is<StoreError::Filter>());
    }
  }
  // Incrementing a text title is an operator error, found when the update is applied to the stored
  // value.
  auto inc = edit(store, by(root), bad_inc, kAlice, 5);
  EXPECT_TRUE(inc.error().is<StoreError::Operator>());
  auto signer = std::make_shared<FakeSigner>();
  signer->fail = "core down";
  // The signer is installed only now, because add_doc and the cases above must not run into its
  // failure.
  store.signer = signer;
  EXPECT_EQ(edit(store, by(root), set_title("x"), kAlice, 5).error().display(),
            "signer error: core down");
  EXPECT_EQ(db->log.size(), 1u);
}

TEST_F(Fixture, PersistenceFailuresAfterTheLogKeepTheEntryAndRenderFailuresFailNothing) {
  const Hash root = add_doc("a");
  // Lets append_log through and fails the row write after it. The log then holds two entries while
  // the row still has the root as its prev_edit.
  db->fail_on = "put_document";
  auto r = edit(store, by(root), set_title("b"), kAlice, 2000);
  EXPECT_EQ(r.error().display(), "persistence: backend: boom");
  EXPECT_EQ(db->log.size(), 2u);
  EXPECT_EQ(db->docs.at(root).prev_edit, root);
  db->fail_on.clear();
  // Committed, so done: the render's failure is the renderer's to mend.
  renderer->fail = "disk full";
  ::testing::internal::CaptureStderr();
  auto c = edit(store, by(root), set_title("c"), kAlice, 3000);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(c.ok()) << c.error().display();
  EXPECT_EQ(*db->docs.at(root).doc.get("title"), text("c"));
  EXPECT_EQ(printed, "[render] " + root.hex() + ": disk full; stale until rendered again in full\n");
  // The root's next render is one in full, from the stored state.
  renderer->fail.clear();
  ASSERT_TRUE(edit(store, by(root), set_title("d"), kAlice, 4000).ok());
  const auto& full = renderer->batches.back();
  ASSERT_GE(full.size(), 2u);
  // The erase has to come first: the full render clears what was rendered for the root before
  // writing the current state back.
  EXPECT_EQ(std::get<EraseRendered>(full[0]).root, root);
  EXPECT_EQ(*std::get<Upsert>(full[1]).doc.get("title"), text("d"));
}

TEST_F(Fixture, DeleteTrashesTreeAndRestoreByChildBringsItBack) {
  const Hash parent = add_doc("p");
  const Hash child = add_doc("c", parent);
  Update del;
  del.is_delete = true;
  auto gone = edit(store, by(parent), del, kAlice, 4000);
  ASSERT_TRUE(gone.ok()) << gone.error().display();
  EXPECT_TRUE(gone->deleted);
  EXPECT_TRUE(db->docs.empty());
  // Everything trashed by one delete shares that delete's hash as its group, which ties the child
  // to its parent's deletion.
  EXPECT_EQ(db->trash.at(child).grp, gone->hash);
  EXPECT_EQ(db->trash.at(parent).deleted_at, 4000);
  const auto& ops = renderer->batches.back();
  ASSERT_EQ(ops.size(), 2u);
  // Children are removed from the rendered output before their parent.
  EXPECT_EQ(std::get<Delete>(ops[0]).hash, child);
  EXPECT_EQ(std::get<Delete>(ops[1]).hash, parent);
  EXPECT_TRUE(get(store, parent).value() == std::nullopt);
  EXPECT_TRUE(edit(store, by(parent), set_title("x"), kAlice, 5).error().is<StoreError::NotFound>());

  Update res;
  res.is_restore = true;
  // Naming the child restores the whole group. The entry is logged under the parent, with the
  // delete as its prev, so the child's own prev_edit is still its genesis.
  auto back = edit(store, by(child), res, kAlice, 5000);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_FALSE(back->deleted);
  EXPECT_TRUE(db->trash.empty());
  EXPECT_EQ(db->docs.at(parent).prev_edit, back->hash);
  EXPECT_EQ(db->docs.at(child).prev_edit, child);
  EXPECT_EQ(db->log.back().root, parent);
  EXPECT_EQ(db->log.back().prev, gone->hash);
  // Nothing is left in the trash for this hash, so a second restore finds no target.
  EXPECT_TRUE(edit(store, by(child), res, kAlice, 6000).error().is<StoreError::NotFound>());
}

TEST_F(Fixture, InspectVersionsReplaysTheLog) {
  const Hash root = add_doc("a");
  EXPECT_FALSE(inspect_versions(store, testing::hash_of(3)).value());
  auto once = inspect_versions(store, root).value();
  ASSERT_TRUE(once);
  EXPECT_TRUE(once->edits.empty());
  EXPECT_EQ(once->states.size(), 1u);

  ASSERT_TRUE(edit(store, by(root), set_title("b"), kAlice, 2000).ok());
  // An empty update is still logged as an edit. It gives a state of its own, equal to the one
  // before.
  ASSERT_TRUE(edit(store, by(root), Update{}, kAlice, 2500).ok());
  Update del;
  del.is_delete = true;
  ASSERT_TRUE(edit(store, by(root), del, kAlice, 3000).ok());
  Update res;
  res.is_restore = true;
  ASSERT_TRUE(edit(store, by(root), res, kAlice, 4000).ok());
  auto v = inspect_versions(store, root).value();
  ASSERT_TRUE(v);
  // One state for the genesis plus one for each of the four edits. A deleted state is present in
  // the list but empty.
  ASSERT_EQ(v->states.size(), 5u);
  EXPECT_EQ(*v->states[1]->get("title"), text("b"));
  EXPECT_EQ(v->states[2], v->states[1]);
  EXPECT_FALSE(v->states[3]);
  EXPECT_FALSE(v->states[4]);  // a restore is not acted on by the replay
}

TEST_F(Fixture, InspectVersionsFailsOnEnvelopeWithoutUpdate) {
  const Hash root = add_doc("a");
  Document env;
  env.set("root", bytes(Bytes(root.bytes().begin(), root.bytes().end())));
  // Pushed straight into the fake's log, since edit itself would write an envelope with an update.
  // The replay must report the missing field instead of skipping the entry.
  db->log.push_back(LogEntry{testing::hash_of(5), root, root, "note", 5000, 0,
                             env.hashable_bytes().value(), std::nullopt});
  EXPECT_EQ(inspect_versions(store, root).error().display(),
            "operator: invalid update shape: edit envelope missing `update`");
}

}  // namespace
}  // namespace velk::document
