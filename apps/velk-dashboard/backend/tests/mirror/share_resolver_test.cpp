// Who may pull an identity document: contacts of that identity, by the
// stored contact documents, and never a contact of ours pulling the identity
// documents of our other contacts.
#include <gtest/gtest.h>

#include "rendered_fixture.h"
#include "velk/dashboard/identity_share_resolver.h"
#include "velk/dashboard/identity_views.h"
#include "velk/document/document.h"

namespace velk::dashboard::testing {
namespace {

// Repeats one byte across the whole hash, so a single number stands for an identity or a row:
// hash_of(0xA1) is a1a1… from end to end. The rows use 1 to 5 and the identities values from 0xA0
// up in the resolver test, so a row's hash never equals an identity's.
document::Hash hash_of(std::uint8_t b) {
  std::array<std::uint8_t, document::Hash::kSize> bytes{};
  bytes.fill(b);
  return document::Hash(bytes);
}

Bytes bytes_of(const document::Hash& h) { return Bytes(h.bytes().begin(), h.bytes().end()); }

// Gives a JSON object, not a string, so callers splice it into the content without quotes around
// it.
std::string buf(const document::Hash& h) { return "{\"__buf\":\"" + hex_encode(bytes_of(h)) + "\"}"; }

// `contact` goes into the JSON as it stands: pass either buf() or a text that brings its own
// double quotes. `row` only makes the document's hash; who lists whom is in `of` and `contact`.
void store_contact(const RenderedDb& db, std::uint8_t row, const document::Hash& of, const std::string& contact) {
  exec(db, "INSERT INTO contact(hash, content) VALUES (x'" + hex_encode(bytes_of(hash_of(row))) + "', '{\"uid\":" +
               buf(of) + ",\"contactUid\":" + contact + "}')");
}

// An identity row kept under `luid`: the identity itself for our own.
void store_identity(const RenderedDb& db, const document::Hash& uid, const document::Hash& luid) {
  // The content stays empty, so two rows written here differ only in `uid` and `luid`.
  exec(db, "INSERT INTO identity(hash, luid, content) VALUES (x'" + hex_encode(bytes_of(uid)) + "', x'" +
               hex_encode(bytes_of(luid)) + "', '{}')");
}

// Without `root` the document is a genesis, which cannot name its identity itself; the resolver
// then has only the owner it is given to go by.
document::Document identity_doc(std::optional<document::Hash> root, const char* type = "identity") {
  cbor::Map m{{cbor::Value::text("_type"), cbor::Value::text(type)}};
  if (root) m.emplace_back(cbor::Value::text("root"), cbor::Value::bytes(bytes_of(*root)));
  return document::Document::from_value(cbor::Value::map(m)).value();
}

TEST(IdentityShareResolverTest, OnlyTheIdentitysOwnDocumentGoesToItsContacts) {
  RenderedDb db = open_test_rendered();
  const document::Hash alice = hash_of(0xA1), bob = hash_of(0xB0), carol = hash_of(0xC0), dave = hash_of(0xD0);
  store_contact(db, 1, alice, buf(bob));
  store_contact(db, 2, alice, buf(carol));
  // Dave (another local identity) lists Alice, in upper-case hex text.
  std::string upper = hex_encode(bytes_of(alice));
  // The cast keeps the argument in the range std::toupper accepts, as a negative char would be
  // undefined behaviour.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Stored as quoted text where the other rows use the __buf form, so both spellings must match
  // the same identity. Alice has no row for Dave: the case where Dave asks for her document passes
  // through this row alone.
  store_contact(db, 3, dave, "\"" + upper + "\"");
  // Bob's own contact document, pulled into our store, names Carol.
  store_contact(db, 4, bob, buf(carol));
  // Alice and Dave are kept under their own uid, Carol and Bob under Alice's. This is what
  // separates two similar cases: row 3 lets Dave have Alice's document, while row 4 links Bob to
  // Carol in the same way and must give him nothing, since Carol is not our own.
  store_identity(db, alice, alice);
  store_identity(db, carol, alice);  // Carol's document, pulled by Alice
  store_identity(db, dave, dave);
  store_identity(db, bob, alice);
  // Erin, whom Alice removed, and Frank, whom she never had.
  const document::Hash erin = hash_of(0xE1), frank = hash_of(0xF0);
  // Written out by hand because store_contact has no place for `removed`. Apart from that field
  // Erin's row has the same shape as Carol's, so the field alone must turn the answer from true to
  // false.
  exec(db, "INSERT INTO contact(hash, content) VALUES (x'" + hex_encode(bytes_of(hash_of(5))) + "', '{\"uid\":" +
               buf(alice) + ",\"contactUid\":" + buf(erin) + ",\"removed\":5}')");
  // Both documents are stored under Alice, so a refusal for Erin or Frank comes from the contact
  // rows and not from an absent identity row.
  store_identity(db, erin, alice);
  store_identity(db, frank, alice);
  IdentityShareResolver resolver(nullptr, db);  // no core: only stored contacts count

  struct Case {
    const char* what;
    document::Hash peer;
    // The identity the document is asked for under. It can differ from the document's root, as
    // when Bob asks under Alice for a document rooted at Carol.
    document::Hash owner;
    document::Document doc;
    bool visible;
  };
  const Case cases[] = {
      {"a contact, the genesis", bob, alice, identity_doc(std::nullopt), true},
      {"a contact, a later version", bob, alice, identity_doc(alice), true},
      {"a peer listing the owner among its contacts", dave, alice, identity_doc(alice), true},
      {"a stranger", hash_of(0xEE), alice, identity_doc(alice), false},
      {"a contact asking for another contact's document", bob, alice, identity_doc(carol), false},
      {"a contact asking for another contact's document by its own contact list", bob, carol,
       identity_doc(carol), false},
      {"a contact asking for another contact's genesis", bob, carol, identity_doc(std::nullopt), false},
      {"an identity with no document here", bob, hash_of(0xEE), identity_doc(std::nullopt), false},
      {"not an identity document", bob, alice, identity_doc(alice, "contact"), false},
      // Another device of Alice's: her contacts' documents are hers to know.
      {"our own identity asking for one of its contacts' documents", alice, carol, identity_doc(carol), true},
      {"our own identity asking for one of its contacts' genesis", alice, carol, identity_doc(std::nullopt), true},
      {"our own identity asking for a contact it removed", alice, erin, identity_doc(erin), false},
      {"our own identity asking for another own identity's contact", dave, carol, identity_doc(carol), false},
      {"our own identity asking for a document it keeps no contact for", alice, frank, identity_doc(frank), false},
      {"a peer whose document we keep, not as our own, asking for its contacts", bob, carol, identity_doc(carol),
       false},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, and the label tells which case failed.
    EXPECT_EQ(resolver.is_visible(nullptr, c.peer.span(), c.owner, c.doc), c.visible) << c.what;
  }
}

TEST(ReadContactsTest, OnlyTheGivenIdentitysContacts) {
  RenderedDb db = open_test_rendered();
  store_contact(db, 1, hash_of(1), buf(hash_of(2)));
  store_contact(db, 2, hash_of(3), buf(hash_of(4)));
  // Content that does not parse must be passed over without failing the read or hiding the valid
  // rows.
  exec(db, "INSERT INTO contact(hash, content) VALUES (x'05', 'not json')");
  auto contacts = read_contacts(db, bytes_of(hash_of(1)));
  ASSERT_EQ(contacts.size(), 1u);
  // The contact was stored in the __buf form but comes back as lower-case hex text, so readers can
  // compare contactUid as text whichever way it was stored.
  EXPECT_EQ(*cbor_map_get(contacts[0], "contactUid"), cbor::Value::text(hex_encode(bytes_of(hash_of(2)))));
}

}  // namespace
}  // namespace velk::dashboard::testing
