// Ann opened her identity document's fields to any writer, and the phone
// then removed the lost laptop. Once that counted, nothing a stranger sends
// later may make the laptop Ann's signer again: neither a lock of the
// signer list it dates before the removal, nor (having set the document's
// "parent" to a document of its own whose child rules let everyone write)
// an edit of that document of its own: the identity's history must not
// hang on what another document holds now.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "identity_entry_by_another.h"
#include "identity_log_fixture.h"
#include "velk/document/store_ops/inject.h"

namespace velk::dashboard::testing {
namespace {

// A contact document the stranger made, whose child rules let any writer
// edit or delete an identity document below it.
document::SyncItem strangers_parent(const Bytes& stranger) {
  document::Document doc;
  doc.set("name", cbor::Value::text("the stranger's"));
  doc.set("uid", cbor::Value::bytes(stranger));
  doc.set("time", cbor::Value::integer(1500));
  doc.set("_type", cbor::Value::text("contact"));
  const cbor::Value open = cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("any")},
                                             {cbor::Value::text("$delete"), cbor::Value::text("any")}});
  doc.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("any")},
                                     {cbor::Value::text("$delete"), cbor::Value::text("any")},
                                     {cbor::Value::text("$child"),
                                      cbor::Value::map({{cbor::Value::text("identity"), open}})}}));
  document::SyncItem item;
  item.data = doc.hashable_bytes().value();
  item.hash = document::sha256_digest(item.data);
  item.signatures = std::vector<document::Signature>{{stranger, "ed25519", Bytes(64, 9), Bytes{0x42}, std::nullopt}};
  return item;
}

// The stranger's entry at 6000 of its own document `root`.
document::SyncItem strangers_own_entry(const Bytes& stranger, const document::Hash& root, cbor::Value update) {
  const Bytes id(root.bytes().begin(), root.bytes().end());
  document::Document envelope;
  envelope.set("root", cbor::Value::bytes(id));
  envelope.set("prev", cbor::Value::bytes(id));
  envelope.set("uid", cbor::Value::bytes(stranger));
  envelope.set("time", cbor::Value::integer(6000));
  envelope.set("_type", cbor::Value::text("contact"));
  envelope.set("update", std::move(update));
  document::SyncItem item;
  item.data = envelope.hashable_bytes().value();
  item.hash = document::sha256_digest(item.data);
  item.signatures = std::vector<document::Signature>{{stranger, "ed25519", Bytes(64, 9), Bytes{0x42}, std::nullopt}};
  return item;
}

// What the stranger does once the removal counted.
enum class Move { BackdatedSignerLock, ChildRulesDropped };

TEST(StrangerUndoesCountedRemoval, TheLaptopStaysRemoved) {
  const Bytes stranger(32, 0x66);
  struct Case {
    const char* what;
    Move move;
  };
  const std::vector<Case> cases = {
      {"the stranger dates a lock of the signer list before the removal", Move::BackdatedSignerLock},
      {"the stranger takes the child rules off its own document", Move::ChildRulesDropped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IdentityLog log(1000, {signer_element(1), signer_element(3)});
    const auto parent = strangers_parent(stranger);
    log.take(parent);
    log.take(log.edit(2000, 1, set_write_rules("any")));
    if (c.move == Move::ChildRulesDropped) {
      log.offer(written_by(log, stranger, 3000,
                          cbor::Value::map({{cbor::Value::text("$set"),
                                             cbor::Value::map({{cbor::Value::text("parent"),
                                                                cbor::Value::bytes(Bytes(parent.hash.bytes().begin(),
                                                                                         parent.hash.bytes().end()))}})}})));
    }
    log.take(log.edit(4000, 1, remove_signer(3), {{kKeptEntries, cbor::Value::array({})}}));
    ASSERT_EQ(log.listed(), signer_ids({1}));

    if (c.move == Move::BackdatedSignerLock) {
      cbor::Value locked = cbor::Value::map(
          {{cbor::Value::text("$set"),
            cbor::Value::map({{cbor::Value::text("write.signers"),
                               cbor::Value::map({{cbor::Value::text("immutable"), cbor::Value::boolean(true)}})}})}});
      log.offer(written_by(log, stranger, 3500, std::move(locked)));
    } else {
      log.take(strangers_own_entry(
          stranger, parent.hash,
          cbor::Value::map({{cbor::Value::text("$unset"),
                             cbor::Value::map({{cbor::Value::text("write.$child"), cbor::Value::text("")}})}})));
    }
    log.take(log.edit(2500, 1, retitle("Ann B.")));  // replays the whole log

    EXPECT_EQ(log.listed(), signer_ids({1})) << "who signs for Ann";
    const auto history = log.history();
    ASSERT_TRUE(history.signers.contains(signer_id(3)));
    EXPECT_FALSE(history.signers.at(signer_id(3)).current) << "the removed laptop signs for Ann again";
    EXPECT_EQ(read_signer_history(log.rendered, log.uid, log.store.get()).current,
              signer_hexes({1}));
  }
}

// Ann keeps deletion of her identity document to herself; a stranger that
// set its "parent" (a field the opened rules let it write) and then deletes
// its own document must not take Ann's identity document into the trash.
TEST(StrangerUndoesCountedRemoval, NorTrashesTheIdentityThroughItsParent) {
  const Bytes stranger(32, 0x66);
  IdentityLog log(1000, {signer_element(1), signer_element(3)});
  const auto parent = strangers_parent(stranger);
  log.take(parent);
  log.take(log.edit(2000, 1, set_write_rules("any")));
  log.offer(written_by(log, stranger, 3000,
                      cbor::Value::map({{cbor::Value::text("$set"),
                                         cbor::Value::map({{cbor::Value::text("parent"),
                                                            cbor::Value::bytes(Bytes(parent.hash.bytes().begin(),
                                                                                     parent.hash.bytes().end()))}})}})));
  log.take(strangers_own_entry(stranger, parent.hash,
                               cbor::Value::map({{cbor::Value::text("$delete"), cbor::Value::boolean(true)}})));

  EXPECT_EQ(log.name(), "Ann") << "Ann's identity document left the live documents";
  EXPECT_EQ(log.listed(), signer_ids({1, 3}));
}

}  // namespace
}  // namespace velk::dashboard::testing
