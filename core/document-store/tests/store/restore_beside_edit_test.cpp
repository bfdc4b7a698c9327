// A restore that carries other operators: the replay applies them, so each
// is judged by the write rules as the same edit alone would be, not only by
// the rule for deleting and restoring.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "edit_builders.h"
#include "fakes.h"
#include "velk/document/store_ops/add.h"
#include "velk/document/store_ops/edit.h"
#include "velk/document/store_ops/inject.h"

namespace velk::document {
namespace restore_beside_edit {

using Kind = PulledEntryOutcome::Kind;

const Bytes kOwner(32, 0x0a), kReader(32, 0xbe);

SyncItem as_peer_entry(const LogEntry& entry) {
  SyncItem item = PeerLogEntry::from_log_entry(entry);
  item.signatures = std::vector<Signature>{{kOwner, "ed25519", Bytes(64, 1), Bytes{7}, {}}};
  return item;
}

// `restore` with `beside` written into its update, hashed anew.
SyncItem with_beside(const SyncItem& restore, const char* op, cbor::Value operand) {
  Document envelope = Document::from_cbor(restore.data).value();
  cbor::Map update = envelope.get("update")->as_map();
  update.emplace_back(cbor::Value::text(op), std::move(operand));
  envelope.set("update", cbor::Value::map(std::move(update)));
  SyncItem item = restore;
  item.data = envelope.hashable_bytes().value();
  item.hash = sha256_digest(item.data);
  return item;
}

// The owner's note (title locked, body open) is edited, deleted and
// restored, a second apart, with a change written beside the restore. A
// reader takes the restore before the edit, so the edit makes it replay the
// log: a change of the locked title does not count, the restore with it;
// one of the body does.
TEST(RestoreBesideEdit, EachOperatorIsJudgedByTheWriteRules) {
  DocumentStore author(std::make_shared<testing::FakePersistence>());
  Document note;
  note.set("uid", cbor::Value::bytes(kOwner));
  note.set("title", cbor::Value::text("mine"));
  note.set("body", cbor::Value::text(""));
  note.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("uid")},
                                      {cbor::Value::text("$delete"), cbor::Value::text("uid")},
                                      {cbor::Value::text("title"),
                                       cbor::Value::map({{cbor::Value::text("immutable"), cbor::Value::boolean(true)}})}}));
  const Hash root = add(author, "note", note, kOwner).value();
  const auto made = static_cast<std::uint64_t>(author.persistence->log_for_root(root).value().at(0).time);
  ASSERT_TRUE(edit(author, testing::by(root), testing::set_field("body", cbor::Value::text("edited")), kOwner, made + 1000).ok());
  ASSERT_TRUE(edit(author, testing::by(root), testing::flag(false), kOwner, made + 2000).ok());
  ASSERT_TRUE(edit(author, testing::by(root), testing::flag(true), kOwner, made + 3000).ok());
  auto log = author.persistence->log_for_root(root).value();
  ASSERT_EQ(log.size(), 4u);
  std::sort(log.begin(), log.end(), merge_order_less);
  const SyncItem genesis = as_peer_entry(log[0]), edited = as_peer_entry(log[1]), deleted = as_peer_entry(log[2]),
                 restored = as_peer_entry(log[3]);

  struct Case {
    const char* what;
    SyncItem restore;
    Kind outcome;
    std::string title;  // empty: no live row
    std::string body;
  };
  const std::vector<Case> cases = {
      {"the restore alone", restored, Kind::Applied, "mine", "edited"},
      {"a change of the locked title beside it", with_beside(restored, "$set", cbor::Value::map({{cbor::Value::text("title"), cbor::Value::text("forged")}})),
       Kind::Dropped, "", ""},
      {"a change of the open body beside it", with_beside(restored, "$set", cbor::Value::map({{cbor::Value::text("body"), cbor::Value::text("again")}})),
       Kind::Applied, "mine", "again"},
  };
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto db = std::make_shared<testing::FakePersistence>();
    DocumentStore reader(db);
    reader.render_handler = std::make_shared<testing::FakeRenderer>();
    reader.verifier = std::make_shared<testing::FakeVerifier>();
    for (const SyncItem* item : {&genesis, &deleted}) ASSERT_EQ(inject_pulled_entry(reader, kReader, *item).kind, Kind::Applied);
    EXPECT_EQ(inject_pulled_entry(reader, kReader, c.restore).kind, c.outcome);
    // Into the trash, no edit goes.
    EXPECT_EQ(inject_pulled_entry(reader, kReader, edited).kind, c.title.empty() ? Kind::Dropped : Kind::Applied);
    auto row = db->get_document(root).value();
    const auto field = [&](const char* key) {
      const cbor::Value* v = row ? row->doc.get(key) : nullptr;
      return v != nullptr && v->is_text() ? v->as_text() : std::string();
    };
    EXPECT_EQ(field("title"), c.title);
    EXPECT_EQ(field("body"), c.body);
  }
  ::testing::internal::GetCapturedStderr();
}

}  // namespace restore_beside_edit
}  // namespace velk::document
