// A restore with other operators written beside it means one thing however
// it is taken: a device that takes it in order ends as one that replays
// the log with it (an older entry arriving after it), row and rendered
// tables alike, and the owner's own such restore ends as its peers do.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "edit_builders.h"
#include "two_databases.h"
#include "velk/document/json_form.h"
#include "velk/document/store_ops/edit.h"
#include "velk/document/store_ops/inject.h"

namespace velk::document {
namespace restore_with_edits {

using testing::by;
using testing::flag;
using testing::kAnn;
using testing::set_field;
using testing::tags;
using testing::TwoDatabases;
using Kind = InjectOutcome::Kind;

cbor::Value text(const char* s) { return cbor::Value::text(s); }

cbor::Value tag(const char* id) { return cbor::Value::map({{text("id"), text(id)}}); }

SyncItem as_peer_entry(const LogEntry& entry) { return PeerLogEntry::from_log_entry(entry); }

// `restore` with `op` written into its update beside the flag (and dated
// `time`), hashed anew: what a peer may hold, whatever its owner's device
// would write.
SyncItem with_beside(const SyncItem& restore, const char* op, cbor::Value operand,
                     std::optional<std::int64_t> time = std::nullopt) {
  Document envelope = Document::from_cbor(restore.data).value();
  cbor::Map update = envelope.get("update")->as_map();
  if (op != nullptr) update.emplace_back(text(op), std::move(operand));
  envelope.set("update", cbor::Value::map(std::move(update)));
  if (time) envelope.set("time", cbor::Value::integer(*time));
  SyncItem item = restore;
  item.data = envelope.hashable_bytes().value();
  item.hash = sha256_digest(item.data);
  return item;
}

// A state without the signature its maker's device keeps, as text.
std::string fields_of(const Document& doc) {
  cbor::Map fields;
  for (const auto& [key, value] : doc.entries()) {
    if (!(key.is_text() && key.as_text() == "signed")) fields.emplace_back(key, value);
  }
  auto json = cbor_to_json_string(cbor::Value::map(std::move(fields)));
  EXPECT_TRUE(json);
  return json ? json.value() : "";
}

// The row of `root` as ds.db holds it; "" when it is not live.
std::string row_of(TwoDatabases& node, const Hash& root) {
  auto row = node.db->get_document(root);
  EXPECT_TRUE(row);
  return row && row.value() ? fields_of(row.value()->doc) : "";
}

// A note with a tag and a nested field, retitled and deleted, a second
// apart, and restored (by `restore`) `restored_at` after it was made. Its
// entries as its owner's device wrote them.
struct History {
  Hash root;
  std::int64_t made = 0;
  SyncItem genesis, retitled, deleted, restored;
};

// Made on `owner`, which signs its entries.
Hash owned_note(TwoDatabases& owner) {
  owner.store->signer = std::make_shared<testing::FakeSigner>();
  Document content = testing::note("first", tags({"t1"}));
  content.set("info", cbor::Value::map({{text("color"), text("blue")}}));
  // Its owner may change and delete it; pulled entries are judged by this.
  content.set("write", cbor::Value::map({{text("*"), text("uid")}, {text("$delete"), text("uid")}}));
  return add(*owner.store, "note", std::move(content), kAnn).value();
}

History owner_history(TwoDatabases& owner, const Update& restore = flag(true), std::uint64_t restored_at = 3000) {
  History h;
  h.root = owned_note(owner);
  h.made = owner.db->get_log_entry(h.root).value()->time;
  const auto made = static_cast<std::uint64_t>(h.made);
  const auto entry = [&](const Result<EditOutcome, StoreError>& made_by) {
    EXPECT_TRUE(made_by) << made_by.error().display();
    if (!made_by) return SyncItem{};
    auto logged = owner.db->get_log_entry(made_by->hash);
    EXPECT_TRUE(logged && logged.value());
    return logged && logged.value() ? as_peer_entry(*logged.value()) : SyncItem{};
  };
  h.genesis = as_peer_entry(*owner.db->get_log_entry(h.root).value());
  h.retitled = entry(edit(*owner.store, by(h.root), set_field("title", text("retitled")), kAnn, made + 1000));
  h.deleted = entry(edit(*owner.store, by(h.root), flag(false), kAnn, made + 2000));
  h.restored = entry(edit(*owner.store, by(h.root), restore, kAnn, made + restored_at));
  return h;
}

Kind take(TwoDatabases& node, const SyncItem& item) {
  auto out = inject(*node.store, item, kAnn);
  EXPECT_TRUE(out) << out.error().display();
  return out ? out->kind : Kind::Rejected;
}

TEST(RestoreWithEdits, TakenInOrderItEndsAsAReplayOfTheLogEndsIt) {
  TwoDatabases owner;
  ASSERT_TRUE(owner.store);
  const History h = owner_history(owner);

  struct Case {
    const char* what;
    SyncItem restore;
    std::string row_holds;  // empty: no live row
    std::string row_lacks = "never";
  };
  const std::vector<Case> cases = {
      {"the restore alone", h.restored, "retitled"},
      {"a $set beside it", with_beside(h.restored, "$set", cbor::Value::map({{text("title"), text("again")}})), "again"},
      {"a $push beside it", with_beside(h.restored, "$push", cbor::Value::map({{text("tags"), tag("t2")}})), "t2"},
      {"an $unset beside it", with_beside(h.restored, "$unset", cbor::Value::map({{text("tags"), text("")}})),
       "retitled", "t1"},
      {"a nested $set beside it",
       with_beside(h.restored, "$set", cbor::Value::map({{text("info.color"), text("green")}})), "green"},
      {"a $delete beside it", with_beside(h.restored, "$delete", cbor::Value::boolean(true)), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TwoDatabases in_order, replayed;
    ASSERT_TRUE(in_order.store && replayed.store);
    for (const SyncItem* item : {&h.genesis, &h.retitled, &h.deleted, &c.restore}) {
      EXPECT_EQ(take(in_order, *item), Kind::Applied);
    }
    // The retitle comes last: its merge replays the whole log, the restore
    // with it. Into the trash, no edit goes.
    for (const SyncItem* item : {&h.genesis, &h.deleted, &c.restore}) EXPECT_EQ(take(replayed, *item), Kind::Applied);
    EXPECT_EQ(take(replayed, h.retitled), c.row_holds.empty() ? Kind::Rejected : Kind::Applied);

    const std::string row = row_of(in_order, h.root);
    EXPECT_EQ(row, row_of(replayed, h.root));
    if (c.row_holds.empty()) {
      EXPECT_EQ(row, "");
      EXPECT_EQ(in_order.content_of(h.root), "");
    } else {
      EXPECT_NE(row.find(c.row_holds), std::string::npos) << row;
      EXPECT_EQ(row.find(c.row_lacks), std::string::npos) << row;
    }
    EXPECT_EQ(in_order.dump(), replayed.dump());

    // The tombstone never came: the restore finds the note live, and ends
    // it as the whole log replayed does.
    TwoDatabases live_in_order, live_replayed;
    ASSERT_TRUE(live_in_order.store && live_replayed.store);
    for (const SyncItem* item : {&h.genesis, &h.retitled, &c.restore}) EXPECT_EQ(take(live_in_order, *item), Kind::Applied);
    for (const SyncItem* item : {&h.genesis, &c.restore}) EXPECT_EQ(take(live_replayed, *item), Kind::Applied);
    EXPECT_EQ(take(live_replayed, h.retitled), c.row_holds.empty() ? Kind::Rejected : Kind::Applied);
    EXPECT_EQ(row_of(live_in_order, h.root), row_of(live_replayed, h.root));
    EXPECT_EQ(row_of(live_in_order, h.root), row);
    EXPECT_EQ(live_in_order.dump(), live_replayed.dump());
    auto replay = replay_root(*live_in_order.store, h.root);
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->deleted, c.row_holds.empty());
    if (!replay->deleted) {
      EXPECT_EQ(fields_of(replay->state), row_of(live_in_order, h.root));
    }
  }
}

// A restore dated before the deletion it answers (a clock behind) comes
// before it in the history: the note stays deleted, whether the restore
// finds it in the trash or arrives before the deletion.
TEST(RestoreWithEdits, DatedBeforeItsDeletionItLeavesTheDocumentDeleted) {
  TwoDatabases owner;
  ASSERT_TRUE(owner.store);
  const History h = owner_history(owner);
  const std::int64_t early = h.made + 1500;
  const std::vector<std::pair<const char*, SyncItem>> cases = {
      {"the restore alone", with_beside(h.restored, nullptr, cbor::Value::null(), early)},
      {"a $set beside it", with_beside(h.restored, "$set", cbor::Value::map({{text("title"), text("again")}}), early)},
  };
  for (const auto& [what, restore] : cases) {
    SCOPED_TRACE(what);
    TwoDatabases in_order, deletion_last;
    ASSERT_TRUE(in_order.store && deletion_last.store);
    for (const SyncItem* item : {&h.genesis, &h.retitled, &h.deleted, &restore}) {
      EXPECT_EQ(take(in_order, *item), Kind::Applied);
    }
    for (const SyncItem* item : {&h.genesis, &h.retitled, &restore, &h.deleted}) {
      EXPECT_EQ(take(deletion_last, *item), Kind::Applied);
    }
    EXPECT_EQ(row_of(in_order, h.root), "");
    EXPECT_EQ(row_of(deletion_last, h.root), "");
    EXPECT_EQ(in_order.dump(), deletion_last.dump());
  }

  // The owner's own restore, its clock behind the deletion's.
  TwoDatabases behind, in_order;
  ASSERT_TRUE(behind.store && in_order.store);
  const History late = owner_history(behind, flag(true), 1500);
  EXPECT_EQ(row_of(behind, late.root), "");
  for (const SyncItem* item : {&late.genesis, &late.retitled, &late.deleted, &late.restored}) {
    EXPECT_EQ(take(in_order, *item), Kind::Applied);
  }
  EXPECT_EQ(in_order.dump(), behind.dump());
}

// A deletion dated ahead of this device's clock: the owner's restore,
// undated, is dated after it and brings the note back, here and on a peer.
TEST(RestoreWithEdits, AnUndatedRestoreComesAfterTheDeletionItAnswers) {
  TwoDatabases owner, peer;
  ASSERT_TRUE(owner.store && peer.store);
  const Hash root = owned_note(owner);
  const auto ahead = now_millis() + 3'600'000;
  auto deleted = edit(*owner.store, by(root), flag(false), kAnn, ahead);
  ASSERT_TRUE(deleted) << deleted.error().display();
  auto restored = edit(*owner.store, by(root), flag(true), kAnn, std::nullopt);
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_EQ(owner.db->get_log_entry(restored->hash).value()->time, static_cast<std::int64_t>(ahead) + 1);
  EXPECT_NE(row_of(owner, root), "");
  for (const Hash& hash : {root, deleted->hash, restored->hash}) {
    EXPECT_EQ(take(peer, as_peer_entry(*owner.db->get_log_entry(hash).value())), Kind::Applied);
  }
  EXPECT_EQ(row_of(peer, root), row_of(owner, root));
}

// Anyone may edit the note, only its owner delete it: a stranger's restore
// that finds it live changes it as an edit, and is judged as a deletion
// too.
TEST(RestoreWithEdits, OnALiveDocumentItIsJudgedAsADeletionToo) {
  TwoDatabases owner, peer;
  ASSERT_TRUE(owner.store && peer.store);
  owner.store->signer = std::make_shared<testing::FakeSigner>();
  Document content = testing::note("first");
  content.set("write", cbor::Value::map({{text("*"), cbor::Value::map({{text("allow"), text("any")}})},
                                         {text("$delete"), text("uid")}}));
  const Hash root = add(*owner.store, "note", std::move(content), kAnn).value();
  const SyncItem genesis = as_peer_entry(*owner.db->get_log_entry(root).value());
  ASSERT_EQ(take(peer, genesis), Kind::Applied);
  // An entry of the stranger's after the genesis, with `update`.
  const auto by_stranger = [&](cbor::Map update) {
    Document envelope;
    envelope.set("root", testing::bytes_of(root));
    envelope.set("prev", testing::bytes_of(root));
    envelope.set("uid", cbor::Value::bytes(Bytes(32, 0x5e)));
    envelope.set("time", cbor::Value::integer(static_cast<std::int64_t>(now_millis()) + 1000));
    envelope.set("update", cbor::Value::map(std::move(update)));
    SyncItem item = genesis;
    item.data = envelope.hashable_bytes().value();
    item.hash = sha256_digest(item.data);
    return item;
  };
  const cbor::Value retitle = cbor::Value::map({{text("title"), text("stranger's")}});
  EXPECT_EQ(take(peer, by_stranger({{text("$restore"), cbor::Value::boolean(true)}, {text("$set"), retitle}})),
            Kind::Rejected);
  EXPECT_EQ(row_of(peer, root).find("stranger's"), std::string::npos);
  EXPECT_EQ(take(peer, by_stranger({{text("$set"), retitle}})), Kind::Applied);
  EXPECT_NE(row_of(peer, root).find("stranger's"), std::string::npos);
}

// The owner's own restore written with changes beside it keeps them in its
// entry and ends as its peers do, whichever way they take it.
TEST(RestoreWithEdits, TheOwnersRestoreWithChangesEndsAsItsPeersEndIt) {
  TwoDatabases owner;
  ASSERT_TRUE(owner.store);
  Update restore = set_field("title", text("again"));
  restore.is_restore = true;
  restore.push["tags"] = tag("t2");
  const History h = owner_history(owner, restore);
  const std::string row = row_of(owner, h.root);
  EXPECT_NE(row.find("again"), std::string::npos) << row;
  EXPECT_NE(row.find("t2"), std::string::npos) << row;

  TwoDatabases in_order, replayed;
  ASSERT_TRUE(in_order.store && replayed.store);
  for (const SyncItem* item : {&h.genesis, &h.retitled, &h.deleted, &h.restored}) {
    EXPECT_EQ(take(in_order, *item), Kind::Applied);
  }
  for (const SyncItem* item : {&h.genesis, &h.deleted, &h.restored, &h.retitled}) {
    EXPECT_EQ(take(replayed, *item), Kind::Applied);
  }
  for (TwoDatabases* peer : {&in_order, &replayed}) {
    EXPECT_EQ(row_of(*peer, h.root), row);
    EXPECT_EQ(peer->dump(), owner.dump());
  }
}

}  // namespace restore_with_edits
}  // namespace velk::document
