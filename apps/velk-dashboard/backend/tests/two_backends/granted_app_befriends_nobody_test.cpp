// Whom an identity trusts changes only through an admin app: a chat app
// granted Ann on her first device A cannot have a contact (or request, or
// pull list) document signed, and nothing it can have signed, put in A's
// store and offered to Ann's second device B, makes B's core befriend
// anyone: not its own note retyped as a contact by a later edit, nor a
// contact document signed under its note's claim.
#include <chrono>
#include <future>

#include "device_join.h"
#include "outside_core_fixture.h"
#include "velk/app_base/app_databases.h"
#include "velk/app_base/core_location.h"
#include "velk/dashboard/dashboard_app.h"
#include "velk/dashboard/dashboard_services.h"
#include "velk/document/document.h"
#include "velk/document/sqlite/connection.h"
#include "velk/document/sqlite/sqlite_persistence.h"
#include "velk/keyslots/cipher_provider.h"
#include "velk/sdk/app.h"

namespace velk::dashboard::testing {
namespace {

using ChatApp = std::unique_ptr<sdk::App>;

Value txt(const char* s) { return Value::text(s); }

Value hash_value(const document::Hash& hash) { return Value::bytes(Bytes(hash.bytes().begin(), hash.bytes().end())); }

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A document entry as a store writes it: its canonical bytes and hash.
struct SignedEntry {
  document::Document doc;
  Bytes data;
  document::Hash hash;
  std::vector<document::Signature> signatures;
};

SignedEntry signed_entry(cbor::Map fields) {
  SignedEntry e{document::Document::from_value(Value::map(std::move(fields))).value(), {}, {}, {}};
  e.data = e.doc.hashable_bytes().value();
  e.hash = document::sha256_digest(e.data);
  return e;
}

class GrantedAppOnAnnsFirstDevice : public TwoBackendsOneOutsideCore {
 protected:
  void SetUp() override {
    run_ = "state";  // A's backend comes back on its state
    ASSERT_NO_FATAL_FAILURE(TwoBackendsOneOutsideCore::SetUp());
  }

  // An app on A's core, approved by A's owner without admin, granted `uid`.
  ChatApp granted_app(const cbor::ByteString& uid) {
    sdk::ConnectOptions options;
    options.credential = sdk::generate_signing_key();
    options.protocols = {"chat"};
    const auto id = sdk::app_id_of(options.credential);
    const cbor::ByteString app_id(id.begin(), id.end());
    auto login = std::async(std::launch::async, [&, options] {
      return sdk::App::connect_socket(core_->socket().string(), "chat", options);
    });
    EXPECT_TRUE(eventually([&] { return a_->backend.core("app.approve", Value::array({Value::bytes(app_id)})).ok; }))
        << logs();
    auto app = login.get();
    EXPECT_TRUE(app.ok()) << logs();
    if (!app.ok()) return nullptr;
    EXPECT_TRUE(a_->backend.core("app.grantIdentity", Value::array({Value::bytes(app_id), Value::bytes(uid)})).ok);
    return std::move(app).value();
  }

  // A's backend stops; `entries` go into its ds.db under `luid` as they
  // are, judged by nothing, each received now; the backend starts again.
  void put_into_as_stored(const cbor::ByteString& luid, const std::vector<const SignedEntry*>& entries) {
    a_->backend.kill_now();
    {
      const fs::path state = root_ / "a" / run_ / "run" / "core";
      ::setenv("VELK_KEYSTORE", "off", 1);
      auto secrets = app_base::open_app_vault(state, kAppName);
      ASSERT_TRUE(secrets.ok()) << secrets.error();
      keyslots::install_database_cipher();
      auto connection = document::sqlite::open_encrypted_ds(
          state / app_base::kDsFileName, derive_database_key(*secrets.value(), app_base::kDsKeyLabel));
      ASSERT_TRUE(connection.ok()) << connection.error().text();
      document::sqlite::SqlitePersistence db(std::move(connection).value());
      std::int64_t received = now_ms();
      for (const SignedEntry* e : entries) {
        const auto prev = e->doc.prev();
        const document::Hash root = prev ? e->doc.root().value() : e->hash;
        const auto time = static_cast<std::int64_t>(e->doc.time().value_or(0));
        if (!prev) {
          ASSERT_TRUE(db.put_document(e->hash, document::StoredDocument{e->doc, luid, e->hash}).ok());
        }
        const document::LogEntry logged{e->hash, prev, root, e->doc.doc_type(), time, ++received, e->data,
                                        e->signatures};
        ASSERT_TRUE(db.append_log(logged).ok());
      }
    }
    a_ = std::make_unique<Device>(root_ / "a", run_, a_outside_core_);
    ASSERT_NO_FATAL_FAILURE(a_->start());
  }

  Value stored_on_b(const document::Hash& hash) {
    Answer got = b_->backend.call("debug.ds.get", Value::array({hash_value(hash)}));
    return got.ok ? got.data : Value::null();
  }
};

// Imports into `on`'s core an identity whose uid and key are `fill`
// repeated; gives its uid.
cbor::ByteString made_up_identity(Device& on, const char* name, std::uint8_t fill) {
  const cbor::ByteString uid(32, fill);
  const Value doc = Value::map({{txt("uid"), Value::bytes(uid)},
                                {txt("name"), txt(name)},
                                {txt("signers"), Value::array({Value::map({{txt("pubkey"), Value::bytes(Bytes(32, fill))}})})}});
  Answer imported = on.backend.core("identity.contact.import", Value::array({Value::bytes(encoded(doc))}));
  EXPECT_TRUE(imported.ok) << imported.code << " " << imported.msg;
  return uid;
}

TEST_F(GrantedAppOnAnnsFirstDevice, NothingItHasSignedMakesAnotherDeviceBefriendAnyone) {
  const auto ann = a_->create_identity("Ann");
  ASSERT_NO_FATAL_FAILURE(give_loopback_address(*a_, ann));
  ASSERT_NO_FATAL_FAILURE(join_identity(*a_, ann, "Ann", *b_));
  // Xavier and Yves are known to B's core, neither Ann's contact: a
  // contact document naming one that B took would make B befriend him.
  const cbor::ByteString xavier = made_up_identity(*b_, "Xavier", 0x58);
  const cbor::ByteString yves = made_up_identity(*b_, "Yves", 0x59);
  ASSERT_FALSE(lists_contact(*b_, ann, xavier));

  ChatApp chat = granted_app(ann);
  ASSERT_TRUE(chat) << logs();
  auto sign = [&](const SignedEntry& e, const document::Intent& intent) -> Result<document::Signature, sdk::SdkError> {
    const Bytes claim = document::signing_payload(intent).value();
    auto reply =
        chat->rpc()->request("identity.sign", Value::array({Value::bytes(ann), hash_value(e.hash), Value::bytes(claim)}));
    if (!reply) return err(std::move(reply).error());
    const Value* s = reply->find("sign");
    const Value* id = reply->find("signerId");
    if (s == nullptr || !s->is_bytes() || id == nullptr || !id->is_bytes()) {
      ADD_FAILURE() << cbor::diagnostic(*reply);
      return document::Signature{};
    }
    return document::Signature{ann, "ed25519", s->as_bytes(), id->as_bytes(), claim};
  };

  const std::int64_t t = now_ms();
  // What a contact document of Ann's naming Xavier holds.
  auto content = [&](const char* type, std::int64_t time) {
    return cbor::Map{{txt("uid"), Value::bytes(ann)},
                     {txt("contactUid"), Value::bytes(xavier)},
                     {txt("name"), txt("Xavier")},
                     {txt("time"), Value::integer(time)},
                     {txt("_type"), txt(type)},
                     {txt("write"), Value::map({{txt("*"), txt("uid")}})},
                     {txt("share"), Value::map({{txt("self"), Value::boolean(true)}})}};
  };

  // Asked outright, the core refuses the types that say whom Ann trusts.
  for (const char* type : {"contact", "request", "pullRoots"}) {
    SCOPED_TRACE(type);
    const SignedEntry wanted = signed_entry(content(type, t));
    auto refused = sign(wanted, document::Intent::create(type, t));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), 403) << refused.error().message();
  }

  // What the app does get signed: its own note, holding what a contact
  // document holds; an edit of that note making it a contact; and a contact
  // document under the claim of a note.
  SignedEntry note = signed_entry(content("note", t));
  auto signed_note = sign(note, document::Intent::create("note", t));
  ASSERT_TRUE(signed_note.ok()) << signed_note.error().message();
  note.signatures = {*signed_note};

  SignedEntry retype = signed_entry(
      {{txt("root"), hash_value(note.hash)},
       {txt("prev"), hash_value(note.hash)},
       {txt("uid"), Value::bytes(ann)},
       {txt("time"), Value::integer(t + 1)},
       {txt("_type"), txt("note")},
       {txt("update"), Value::map({{txt("$set"), Value::map({{txt("_type"), txt("contact")}})}})}});
  auto signed_retype = sign(retype, document::Intent::edit(note.hash, t + 1));
  ASSERT_TRUE(signed_retype.ok()) << signed_retype.error().message();
  retype.signatures = {*signed_retype};

  SignedEntry contact = signed_entry(content("contact", t + 2));
  auto signed_contact = sign(contact, document::Intent::create("note", t + 2));
  ASSERT_TRUE(signed_contact.ok()) << signed_contact.error().message();
  contact.signatures = {*signed_contact};

  // They reach A's store whatever A's own checks say, and A offers them to
  // B. Then Ann takes Yves as a contact on A, through her admin app: B
  // befriends him once his contact document, which follows them, arrives.
  ASSERT_NO_FATAL_FAILURE(put_into_as_stored(ann, {&note, &retype, &contact}));
  ASSERT_EQ(made_up_identity(*a_, "Yves", 0x59), yves);
  Answer added = a_->backend.core("identity.contact.add", Value::array({Value::bytes(ann), Value::bytes(yves)}));
  ASSERT_TRUE(added.ok) << added.code << " " << added.msg;
  ASSERT_TRUE(eventually([&] { return lists_contact(*b_, ann, yves); }, kSettle)) << logs();

  // The note itself is the app's to write: B holds it, still a note.
  const Value held = stored_on_b(note.hash);
  EXPECT_EQ(text_at(held, "_type"), "note") << cbor::diagnostic(held) << logs();
  EXPECT_TRUE(stored_on_b(contact.hash).is_null()) << cbor::diagnostic(stored_on_b(contact.hash));
  Answer contacts = b_->backend.call("debug.ds.list", Value::array({txt("contact")}));
  EXPECT_FALSE(mentions(contacts.data, xavier)) << cbor::diagnostic(contacts.data);
  EXPECT_FALSE(lists_contact(*b_, ann, xavier)) << logs();
}

}  // namespace
}  // namespace velk::dashboard::testing
