/*
 * Checks how changes to a document's arrays become row operations on history tables, and how a
 * document is flattened for output. Two states of a document go in, their items are matched by a
 * key field, and archives and inserts come out, with each inserted row carrying a hash of its
 * content and time. The scenarios go through a store with a registered schema, while the field
 * tests call the comparison directly. The rest covers canonical order, the flat form and SQL
 * names.
 */
#include <gtest/gtest.h>

#include "model_fixtures.h"
#include "velk/document/cbor.h"
#include "velk/document/render.h"
#include "velk/document/store.h"

namespace velk::document {
namespace {

using namespace testing;

// The dashboard's identity type: its signers render into identity_signers.
DocumentStore identity_store() {
  DocumentStore store(nullptr);
  TypeSchema schema;
  schema.name = "identity";
  FieldSpec signers = FieldSpec::of(FieldKind::Array);
  signers.temporal = TemporalSettings{"identity_signers", "signerId"};
  schema.fields.emplace("signers", signers);
  schema.fields.emplace("name", FieldSpec::of(FieldKind::String));
  // EXPECT is used because the ASSERT macros return without a value, which does not compile in a
  // function that returns a store.
  EXPECT_TRUE(store.register_schema(schema, {}).ok());
  return store;
}

Document identity(std::initializer_list<cbor::Value> signers) {
  return D({{"_type", T("identity")}, {"signers", cbor::Value::array(signers)}});
}

const Hash kRoot = H(0x11);
const Bytes kActor = {0xac};

// Rebuilds the item hash independently of the code under test: SHA-256 over the 32 root bytes,
// then the canonical CBOR of key, element and time. The order counts. A time of 1000 adds the
// bytes 19 03 e8.
Hash expected_item_hash(const cbor::Value& key, const cbor::Value& element, std::int64_t time) {
  Bytes b(kRoot.bytes().begin(), kRoot.bytes().end());
  for (const auto& v : {key, element, I(time)}) {
    auto enc = to_canonical_cbor(v).value();
    b.insert(b.end(), enc.begin(), enc.end());
  }
  return sha256_digest(b);
}

TEST(TemporalScenarios, SignerAdded) {
  auto store = identity_store();
  cbor::Value signer = M({{"signerId", B({0x5})}, {"name", T("a")}});
  Document before = identity({});
  Document after = identity({signer});
  auto ops = store.render_ops_for_change("identity", kRoot, &before, &after, 1000, kActor).value();
  ASSERT_EQ(ops.size(), 1u);
  const auto& insert = std::get<TemporalInsert>(ops[0]);
  EXPECT_EQ(insert.table, "identity_signers");
  Hash item = expected_item_hash(B({0x5}), signer, 1000);
  // The row is the signer's own entries followed by the added columns: the item hash, the
  // document's root, the time and the actor.
  EXPECT_EQ(insert.row, M({{"signerId", B({0x5})}, {"name", T("a")},
                           {"hash", B(Bytes(item.bytes().begin(), item.bytes().end()))},
                           {"docHash", B(repeat(0x11, 32))}, {"addedAt", I(1000)}, {"addedBy", B(kActor)}}));

  // Without an actor there is no addedBy; without a previous state it is a create.
  auto created = store.render_ops_for_change("identity", kRoot, nullptr, &after, 1000, std::nullopt).value();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_FALSE(std::get<TemporalInsert>(created[0]).row.find("addedBy"));
}

TEST(TemporalScenarios, SignerRenamedArchivesThenInserts) {
  auto store = identity_store();
  Document before = identity({M({{"signerId", B({0x5})}, {"name", T("a")}})});
  Document after = identity({M({{"signerId", B({0x5})}, {"name", T("b")}})});
  auto ops = store.render_ops_for_change("identity", kRoot, &before, &after, 2000, kActor).value();
  ASSERT_EQ(ops.size(), 2u);
  // The archive comes first and names its row by table, document and key, without an item hash.
  // Old and new row share that key, so the order is what keeps them apart.
  EXPECT_EQ(std::get<TemporalArchive>(ops[0]),
            (TemporalArchive{"identity_signers", kRoot, "signerId", B({0x5}), 2000, kActor}));
  EXPECT_EQ(*std::get<TemporalInsert>(ops[1]).row.find("name"), T("b"));

  // Reordering the entries of a signer's map is no change.
  Document reordered = identity({M({{"name", T("a")}, {"signerId", B({0x5})}})});
  EXPECT_TRUE(store.render_ops_for_change("identity", kRoot, &before, &reordered, 2000, kActor)->empty());
}

TEST(TemporalScenarios, SignerRemovedAndIdentityDeleted) {
  auto store = identity_store();
  Document two = identity({M({{"signerId", B({0x5})}}), M({{"signerId", B({0x6})}})});
  Document one = identity({M({{"signerId", B({0x6})}})});
  // Signer 6 is the same in both states and gives no operation, so the single archive belongs to
  // signer 5.
  auto removed = store.render_ops_for_change("identity", kRoot, &two, &one, 3000, std::nullopt).value();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(std::get<TemporalArchive>(removed[0]),
            (TemporalArchive{"identity_signers", kRoot, "signerId", B({0x5}), 3000, std::nullopt}));

  // Deleting a document archives each of its items in array order; without a previous state there
  // is nothing to archive.
  auto deleted = store.render_ops_for_document("identity", kRoot, &two, 4000, kActor).value();
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_EQ(std::get<TemporalArchive>(deleted[1]).key, B({0x6}));
  EXPECT_TRUE(store.render_ops_for_document("identity", kRoot, nullptr, 4000, kActor)->empty());
}

TEST(TemporalScenarios, NoTemporalFieldsNoOperations) {
  auto store = identity_store();
  Document a = identity({M({{"signerId", B({1})}})});
  Document b = identity({});
  EXPECT_TRUE(store.render_ops_for_change("unregistered", kRoot, &a, &b, 1, std::nullopt)->empty());
  // A field that is not an array, and elements without the key, give nothing.
  Document odd = D({{"signers", M({})}});
  Document keyless = identity({M({{"name", T("x")}}), I(3)});
  EXPECT_TRUE(store.render_ops_for_change("identity", kRoot, &odd, &keyless, 1, std::nullopt)->empty());
}

TEST(TemporalFieldOps, DuplicateKeysCompareWithTheFirstCurrentItem) {
  TemporalField field{"signers", "identity_signers", "signerId"};
  // The current item equals the first previous one, so it causes no insert, and the archive is the
  // sole operation.
  cbor::Value prev = A({M({{"signerId", I(1)}, {"v", I(1)}}), M({{"signerId", I(1)}, {"v", I(2)}})});
  cbor::Value cur = A({M({{"signerId", I(1)}, {"v", I(1)}})});
  auto ops = temporal_field_ops(field, kRoot, &prev, &cur, 5, std::nullopt).value();
  // The second previous item differs from the first current one: archived.
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<TemporalArchive>(ops[0]));
}

TEST(TemporalFieldOps, ItemHashDependsOnRootAndTime) {
  TemporalField field{"s", "t", "k"};
  cbor::Value cur = A({M({{"k", I(1)}})});
  auto hash_of = [&](const Hash& root, std::int64_t time) {
    auto ops = temporal_field_ops(field, root, nullptr, &cur, time, std::nullopt).value();
    // The hash is copied out by value, since the operations it lives in end with this lambda.
    return *std::get<TemporalInsert>(ops.at(0)).row.find("hash");
  };
  EXPECT_NE(hash_of(H(1), 1), hash_of(H(2), 1));
  EXPECT_NE(hash_of(H(1), 1), hash_of(H(1), 2));
  EXPECT_EQ(hash_of(H(1), 1), hash_of(H(1), 1));
}

TEST(TemporalFieldOps, OversizedElementIsABackendError) {
  TemporalField field{"s", "t", "k"};
  // The blob alone fills the size limit, so its own header and the surrounding map push the
  // encoding past it. The failure has to surface as an error, not as a row without a hash.
  cbor::Value cur = A({M({{"k", I(1)}, {"blob", B(Bytes(kMaxCanonicalSize, 0))}})});
  auto ops = temporal_field_ops(field, kRoot, nullptr, &cur, 1, std::nullopt);
  ASSERT_FALSE(ops.ok());
  EXPECT_EQ(ops.error().kind, PersistenceError::Kind::Backend);
  EXPECT_TRUE(ops.error().text.starts_with("temporal item encode: encoded payload exceeds")) << ops.error().text;
}

TEST(CanonicalValue, SortsMapsRecursively) {
  EXPECT_EQ(canonical_value(A({M({{"b", I(1)}, {"a", M({{"d", I(1)}, {"c", I(2)}})}})})),
            A({M({{"a", M({{"c", I(2)}, {"d", I(1)}})}, {"b", I(1)}})}));
  // A repeated key inside one map still yields one item, and the text and the empty map are
  // skipped because they have no "k".
  EXPECT_EQ(items_by_key(A({M({{"k", I(1)}, {"k", I(2)}}), T("x"), M({})}), "k").size(), 1u);
}

TEST(FlatForm, DropsLogEntriesAndAppendsTimesAndLuid) {
  // The stored createdAt and luid are stale on purpose: the flat form must take createdAt from
  // "time", here 1000, and the luid from the argument, 0x77 instead of 9.
  Document state = D({{"_id", I(0)}, {"time", I(1000)}, {"root", B(repeat(1, 32))}, {"title", T("x")},
                      {"hash", B(repeat(2, 32))}, {"_type", T("note")}, {"signed", A({})}, {"luid", B({9})},
                      {"update", M({})}, {"createdAt", I(1)}, {"uid", B({3})}});
  Bytes luid = {0x77};
  auto flat = render_flat(state, TimestampName::default_name(), TimestampName::default_name(), 2000, luid);
  EXPECT_EQ(flat, D({{"title", T("x")}, {"hash", B(repeat(2, 32))}, {"uid", B({3})}, {"createdAt", I(1000)},
                     {"updatedAt", I(2000)}, {"luid", B({0x77})}}));

  auto renamed = render_flat(D({{"title", T("x")}}), TimestampName::named("title"), TimestampName::omitted(), 5, luid);
  // A given name is appended even when it repeats a copied key; no time gives 0.
  EXPECT_EQ(renamed, D({{"title", T("x")}, {"title", I(0)}, {"luid", B({0x77})}}));
  // A negative time is treated like a missing one and becomes 0.
  EXPECT_EQ(render_flat(D({{"time", I(-1)}}), {}, TimestampName::omitted(), 5, luid),
            D({{"createdAt", I(0)}, {"luid", B({0x77})}}));
}

TEST(SqlIdentifier, KeepsAsciiLettersAndDigits) {
  struct Case {
    std::string in, out;
  };
  // Replacement goes by character, not by byte: the two bytes of the accented letter and the four
  // of the emoji each become one underscore. Different names can therefore meet, as "a-b.c" and
  // "a_b_c" do.
  for (const auto& c : std::vector<Case>{
           {"identity_signers", "identity_signers"},
           {"a-b.c", "a_b_c"},
           {"caf\xc3\xa9", "caf_"},
           {"\xf0\x9f\x98\x80x", "_x"},
           {"Ab9", "Ab9"},
           {"", ""},
       }) {
    EXPECT_EQ(sql_identifier(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace velk::document
