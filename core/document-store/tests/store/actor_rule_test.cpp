// Who may write as whom: an entry counts only when one of its valid
// signatures is by the identity the entry names as its actor (`uid`). The
// write rules judge that actor, so without the tie a contact could sign with
// its own key and name the owner.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "edit_builders.h"
#include "fakes.h"
#include "velk/document/store_ops/add.h"
#include "velk/document/store_ops/edit.h"
#include "velk/document/store_ops/inject.h"

namespace velk::document {
namespace actor_rule {

using Kind = PulledEntryOutcome::Kind;

const Bytes kOwner(32, 0x0a), kContact(32, 0xc0), kReader(32, 0xbe);

// A note only its owner may change or delete.
Document owned_note(const std::string& title) {
  Document d;
  d.set("uid", cbor::Value::bytes(kOwner));
  d.set("title", cbor::Value::text(title));
  d.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("uid")},
                                   {cbor::Value::text("$delete"), cbor::Value::text("uid")}}));
  return d;
}

// The owner's log of one note, as its device wrote it: genesis, an edit, a
// deletion and a restore; and the genesis of a second note.
struct OwnersLog {
  SyncItem genesis, edit, deletion, restore, other_genesis;
};

OwnersLog owners_log() {
  DocumentStore author(std::make_shared<testing::FakePersistence>());
  const Hash root = add(author, "note", owned_note("mine"), kOwner).value();
  EXPECT_TRUE(edit(author, testing::by(root), testing::set_field("title", cbor::Value::text("changed")), kOwner,
                   std::nullopt)
                  .ok());
  EXPECT_TRUE(edit(author, testing::by(root), testing::flag(false), kOwner, std::nullopt).ok());
  EXPECT_TRUE(edit(author, testing::by(root), testing::flag(true), kOwner, std::nullopt).ok());
  const Hash other = add(author, "note", owned_note("planted"), kOwner).value();
  auto log = author.persistence->log_for_root(root).value();
  EXPECT_EQ(log.size(), 4u);
  const auto other_log = author.persistence->log_for_root(other).value();
  return {PeerLogEntry::from_log_entry(log.at(0)), PeerLogEntry::from_log_entry(log.at(1)),
          PeerLogEntry::from_log_entry(log.at(2)), PeerLogEntry::from_log_entry(log.at(3)),
          PeerLogEntry::from_log_entry(other_log.at(0))};
}

SyncItem signed_by(SyncItem item, std::vector<Bytes> uids) {
  std::vector<Signature> signatures;
  for (auto& uid : uids) signatures.push_back({std::move(uid), "ed25519", Bytes(64, 1), Bytes{7}, {}});
  item.signatures = std::move(signatures);
  return item;
}

// A reader whose verifier finds every signature valid: only the actor rule
// stands between a contact's signature and the owner's name.
struct Reader {
  std::shared_ptr<testing::FakePersistence> db = std::make_shared<testing::FakePersistence>();
  DocumentStore store{db};
  Reader() {
    store.render_handler = std::make_shared<testing::FakeRenderer>();
    store.verifier = std::make_shared<testing::FakeVerifier>();
  }
  Kind take(const SyncItem& item) { return inject_pulled_entry(store, kReader, item).kind; }
  std::string title(const Hash& root) {
    auto row = db->get_document(root).value();
    const cbor::Value* v = row ? row->doc.get("title") : nullptr;
    return v != nullptr && v->is_text() ? v->as_text() : std::string();
  }
  bool trashed(const Hash& root) { return db->get_trash(root).value().has_value(); }
};

TEST(ActorRule, AnEntryCountsOnlyWithASignatureByItsActor) {
  const OwnersLog log = owners_log();
  const Hash root = log.genesis.hash;
  enum class Before { Genesis, GenesisAndDeletion, Nothing };
  struct Case {
    const char* what;
    Before before;
    SyncItem entry;
    Kind outcome;
    std::string title;  // of the note afterwards; empty: no live row
    bool trashed;
  };
  const std::vector<Case> cases = {
      {"the owner's edit, signed by the owner", Before::Genesis, signed_by(log.edit, {kOwner}), Kind::Applied,
       "changed", false},
      {"an edit naming the owner, signed by a contact", Before::Genesis, signed_by(log.edit, {kContact}),
       Kind::Refused, "mine", false},
      {"a deletion naming the owner, signed by a contact", Before::Genesis, signed_by(log.deletion, {kContact}),
       Kind::Refused, "mine", false},
      {"a restore naming the owner, signed by a contact", Before::GenesisAndDeletion,
       signed_by(log.restore, {kContact}), Kind::Refused, "", true},
      {"the owner's restore", Before::GenesisAndDeletion, signed_by(log.restore, {kOwner}), Kind::Applied, "mine",
       false},
      {"an edit signed by a contact and by the owner", Before::Genesis, signed_by(log.edit, {kContact, kOwner}),
       Kind::Applied, "changed", false},
      {"an edit signed by the owner and by a contact", Before::Genesis, signed_by(log.edit, {kOwner, kContact}),
       Kind::Applied, "changed", false},
      {"an edit with no signature by anyone named", Before::Genesis, signed_by(log.edit, {kContact, kReader}),
       Kind::Refused, "mine", false},
  };
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reader reader;
    ASSERT_EQ(reader.take(signed_by(log.genesis, {kOwner})), Kind::Applied);
    if (c.before == Before::GenesisAndDeletion) {
      ASSERT_EQ(reader.take(signed_by(log.deletion, {kOwner})), Kind::Applied);
    }
    const std::size_t logged = reader.db->log.size();
    EXPECT_EQ(reader.take(c.entry), c.outcome);
    EXPECT_EQ(reader.title(root), c.title);
    EXPECT_EQ(reader.trashed(root), c.trashed);
    EXPECT_EQ(reader.db->log.size(), logged + (c.outcome == Kind::Applied ? 1 : 0));
    // Refused for good: a second offer is not taken either.
    if (c.outcome == Kind::Refused) {
      EXPECT_EQ(reader.take(c.entry), Kind::Refused);
    }
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[sync] inject rejected: not signed by its actor\n"), std::string::npos) << err;
}

TEST(ActorRule, ANewDocumentCountsOnlyWithASignatureByItsActor) {
  const OwnersLog log = owners_log();
  // An identity's own genesis names no actor: it is its own identity's, and
  // is signed as the identity it makes (its hash).
  Document identity;
  identity.set("name", cbor::Value::text("Ann"));
  identity.set("time", cbor::Value::integer(1000));
  identity.set("_type", cbor::Value::text("identity"));
  SyncItem identity_genesis;
  identity_genesis.data = identity.hashable_bytes().value();
  identity_genesis.hash = sha256_digest(identity_genesis.data);
  const Bytes itself(identity_genesis.hash.bytes().begin(), identity_genesis.hash.bytes().end());

  struct Case {
    const char* what;
    SyncItem entry;
    Kind outcome;
  };
  const std::vector<Case> cases = {
      {"the owner's note, signed by the owner", signed_by(log.other_genesis, {kOwner}), Kind::Applied},
      {"a note naming the owner, signed by a contact", signed_by(log.other_genesis, {kContact}), Kind::Refused},
      {"a note signed by a contact and by the owner", signed_by(log.other_genesis, {kContact, kOwner}),
       Kind::Applied},
      {"an identity's genesis, signed as itself", signed_by(identity_genesis, {itself}), Kind::Applied},
      {"an identity's genesis, signed by another identity", signed_by(identity_genesis, {kOwner}), Kind::Refused},
  };
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reader reader;
    EXPECT_EQ(reader.take(c.entry), c.outcome);
    EXPECT_EQ(reader.db->docs.contains(c.entry.hash), c.outcome == Kind::Applied);
    EXPECT_EQ(reader.db->log.size(), c.outcome == Kind::Applied ? 1u : 0u);
  }
  (void)::testing::internal::GetCapturedStderr();
}

// A store's own writes are held to the same rule: a signer that signs as
// another identity than the writer's leaves nothing written.
TEST(ActorRule, ALocalWriteSignedAsAnotherIdentityIsNotWritten) {
  auto db = std::make_shared<testing::FakePersistence>();
  DocumentStore store(db);
  auto signer = std::make_shared<testing::FakeSigner>();
  store.signer = signer;
  const Hash root = add(store, "note", owned_note("mine"), kOwner).value();
  const std::size_t logged = db->log.size();

  signer->as_uid = kContact;
  auto added = add(store, "note", owned_note("planted"), kOwner);
  ASSERT_FALSE(added.ok());
  EXPECT_NE(added.error().as<StoreError::Signer>(), nullptr) << added.error().display();
  for (const Update& update : {testing::set_field("title", cbor::Value::text("changed")), testing::flag(false)}) {
    auto edited = edit(store, testing::by(root), update, kOwner, std::nullopt);
    ASSERT_FALSE(edited.ok());
    EXPECT_NE(edited.error().as<StoreError::Signer>(), nullptr) << edited.error().display();
  }
  EXPECT_EQ(db->log.size(), logged);
  EXPECT_EQ(db->docs.size(), 1u);
  EXPECT_EQ(db->docs.at(root).doc.get("title")->as_text(), "mine");

  // The restore path too.
  signer->as_uid.reset();
  ASSERT_TRUE(edit(store, testing::by(root), testing::flag(false), kOwner, std::nullopt).ok());
  signer->as_uid = kContact;
  auto restored = edit(store, testing::by(root), testing::flag(true), kOwner, std::nullopt);
  ASSERT_FALSE(restored.ok());
  EXPECT_NE(restored.error().as<StoreError::Signer>(), nullptr) << restored.error().display();
  EXPECT_TRUE(db->trash.contains(root));
}

}  // namespace actor_rule
}  // namespace velk::document
