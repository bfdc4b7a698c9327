// An edit or restore whose "prev" is there but is no 32-byte hash is
// malformed: its log row would have no prev, and merge order would take it
// for the document's first entry. It is refused for good, whatever its type
// and signatures, and never logged.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "edit_builders.h"
#include "fakes.h"
#include "velk/document/share.h"
#include "velk/document/store_ops/add.h"
#include "velk/document/store_ops/edit.h"
#include "velk/document/store_ops/inject.h"

namespace velk::document {
namespace unusable_prev {

const Bytes kWriter(32, 0xa7);

// With a verifier (signed entries, every signature valid) and without one.
TEST(UnusablePrev, AnEditOrRestoreWithoutAUsablePrevIsRefusedForGood) {
  for (const bool verified : {false, true}) {
    SCOPED_TRACE(verified ? "signatures checked" : "no verifier");
    DocumentStore store(std::make_shared<testing::FakePersistence>());
    Document note;
    note.set("uid", cbor::Value::bytes(kWriter));
    note.set("title", cbor::Value::text("first"));
    note.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("any")}}));
    const Hash root = add(store, "note", note, kWriter).value();
    ASSERT_TRUE(edit(store, testing::by(root), testing::set_field("title", cbor::Value::text("second")), kWriter,
                     std::nullopt)
                    .ok());
    const LogEntry genuine = store.persistence->log_for_root(root).value().at(1);
    if (verified) store.verifier = std::make_shared<testing::FakeVerifier>();

    struct Case {
      const char* what;
      cbor::Value prev;
      bool with_root;
      Update update;
    };
    const std::vector<Case> cases = {
        {"prev null", cbor::Value::null(), true, testing::set_field("title", cbor::Value::text("x"))},
        {"prev of three bytes", cbor::Value::bytes({1, 2, 3}), true,
         testing::set_field("title", cbor::Value::text("x"))},
        {"prev null, no root", cbor::Value::null(), false, testing::set_field("title", cbor::Value::text("x"))},
        {"a restore, prev of 33 bytes", cbor::Value::bytes(Bytes(33, 1)), true, testing::flag(true)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Document envelope = Document::from_cbor(genuine.cbor).value();
      envelope.set("prev", c.prev);
      if (!c.with_root) envelope.set("root", cbor::Value::integer(0));
      envelope.set("update", c.update.to_cbor());
      SyncItem item;
      item.data = envelope.hashable_bytes().value();
      item.hash = sha256_digest(item.data);
      item.signatures = std::vector<Signature>{{kWriter, "ed25519", Bytes(64, 1), Bytes{7}, {}}};

      auto outcome = inject(store, item, kWriter);
      ASSERT_TRUE(outcome.ok()) << outcome.error().display();
      EXPECT_EQ(outcome->kind, InjectOutcome::Kind::Rejected);
      EXPECT_TRUE(outcome->for_good) << outcome->reason;
      EXPECT_FALSE(store.persistence->get_log_entry(item.hash).value());
      EXPECT_EQ(inject_pulled_entry(store, kWriter, item).kind, PulledEntryOutcome::Kind::Refused);
    }
    EXPECT_EQ(store.persistence->log_for_root(root).value().size(), 2u);
    EXPECT_EQ(*store.persistence->get_document(root).value()->doc.get("title"), cbor::Value::text("second"));
  }
}

}  // namespace unusable_prev
}  // namespace velk::document
