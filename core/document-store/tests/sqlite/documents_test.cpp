// Document rows: JSON-form round trip, upsert in place, absent results, and
// stored rows that do not decode.
#include "fixture.h"
#include "velk/document/json_form.h"

namespace velk::document::sqlite::testing {
namespace {

using DocumentsTest = DsTest;

// One document with several kinds of value is put, then read back three ways: get_document for the
// whole stored state, plain SQL for the text in the column, and fetch_document for the document
// alone.
TEST_P(DocumentsTest, RoundTripsThroughTheJsonForm) {
  const Document d = doc({{"_type", text("note")},
                          {"title", text("héllo")},
                          {"parent", bytes(bytes_of(32, 0xab))},
                          {"n", integer(-5)},
                          {"tags", cbor::Value::array({text("a"), cbor::Value::boolean(true)})},
                          {"x", cbor::Value::floating(1.5)}});
  const StoredDocument stored{d, Bytes{1, 2, 3}, hash_of(9)};
  ASSERT_TRUE(store().put_document(hash_of(1), stored));

  auto got = store().get_document(hash_of(1));
  ASSERT_TRUE(got) << error_text(got);
  // Two layers: the outer result says whether the read worked, the inner optional whether there is
  // such a row.
  ASSERT_TRUE(got->has_value());
  // Map order may differ (the JSON form sorts keys); compare the JSON texts.
  EXPECT_EQ(cbor_to_json_string((*got)->doc.value()).value(), cbor_to_json_string(d.value()).value());
  EXPECT_EQ((*got)->luid, (Bytes{1, 2, 3}));
  EXPECT_EQ((*got)->prev_edit, hash_of(9));
  // The byte string is kept as {"__buf": hex}, the form the indexes read.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM _ds_documents WHERE json_extract(doc, '$.parent.__buf') = '" +
                   hex_encode(bytes_of(32, 0xab)) + "'"),
            1);

  auto fetched = store().fetch_document(hash_of(1));
  ASSERT_TRUE(fetched);
  ASSERT_TRUE(fetched->has_value());
  // Compared with what get_document returned, not with d, whose map order may differ.
  EXPECT_EQ(**fetched, (*got)->doc);
}

TEST_P(DocumentsTest, SecondPutReplacesStateAndKeepsRowid) {
  ASSERT_TRUE(store().put_document(hash_of(1), {doc({{"v", integer(1)}}), {7}, hash_of(2)}));
  // This second row makes the rowid check mean something. SQLite normally gives a new row the
  // largest rowid plus one, so with one row alone, a delete and insert would get the same rowid
  // back; with this one present it would get a higher one.
  ASSERT_TRUE(store().put_document(hash_of(3), {doc({{"v", integer(3)}}), {7}, std::nullopt}));
  const auto rowid = scalar("SELECT rowid FROM _ds_documents WHERE hash = " + blob_literal(32, 1));
  // Leaves out the luid and prev_edit that the first put gave, so a put that merged with the old
  // row, or kept its old columns, would show below.
  ASSERT_TRUE(store().put_document(hash_of(1), {doc({{"v", integer(2)}}), {}, std::nullopt}));

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM _ds_documents"), 2);
  EXPECT_EQ(scalar("SELECT rowid FROM _ds_documents WHERE hash = " + blob_literal(32, 1)), rowid);
  auto got = store().get_document(hash_of(1));
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->doc, doc({{"v", integer(2)}}));
  EXPECT_TRUE((*got)->luid.empty());  // an empty luid stays an empty BLOB
  EXPECT_FALSE((*got)->prev_edit.has_value());
  EXPECT_EQ(scalar("SELECT typeof(luid) = 'blob' AND prev_edit IS NULL FROM _ds_documents WHERE hash = " +
                   blob_literal(32, 1)),
            1);
}

TEST_P(DocumentsTest, UnknownHashIsAbsentAndDeleteOfItSucceeds) {
  auto got = store().get_document(hash_of(5));
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  auto fetched = store().fetch_document(hash_of(5));
  ASSERT_TRUE(fetched);
  EXPECT_FALSE(fetched->has_value());
  // Deleting a hash that has no row is a success, so a delete can be repeated.
  EXPECT_TRUE(store().delete_document(hash_of(5)));

  // A document with no fields is still a row, to be told apart from an absent one.
  ASSERT_TRUE(store().put_document(hash_of(5), {doc({}), {}, std::nullopt}));
  ASSERT_TRUE(store().delete_document(hash_of(5)));
  EXPECT_FALSE(store().get_document(hash_of(5))->has_value());
}

TEST_P(DocumentsTest, DocumentWithoutJsonFormIsRefusedBeforeWriting) {
  cbor::Map m;
  // An integer key is fine in a CBOR map, and from_value takes it, but JSON object keys are text,
  // so the put is where it fails.
  m.emplace_back(integer(1), text("non-text key"));
  const Document d = Document::from_value(cbor::Value::map(std::move(m))).value();
  auto r = store().put_document(hash_of(1), {d, {}, std::nullopt});
  ASSERT_FALSE(r);
  // rfind from position 0 is a prefix test: the message may go on after the expected words.
  EXPECT_EQ(r.error().text.rfind("doc to json: non-text map key", 0), 0u) << r.error().text;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM _ds_documents"), 0);
}

// The rows go in by plain SQL, past the checks of put_document. Each must make the read fail with
// its own message, rather than come back as absent or as a partly filled document.
TEST_P(DocumentsTest, StoredRowsThatDoNotDecodeFailTheRead) {
  struct Case {
    const char* name;
    // Pasted as SQL right after the hash, so the order must match the table's columns.
    std::string values;  // doc, luid, prev_edit
    std::string expected;
  };
  // The blob x'7b7d' holds the characters {}, so that case is refused for its column type alone,
  // not its content. The index in the last two messages counts the columns read: doc is 0, luid is
  // 1.
  const Case cases[] = {
      {"array", "'[1,2]', x'', NULL", "backend: doc: document must be a CBOR map at the top level"},
      {"number", "'42', x'', NULL", "backend: doc: document must be a CBOR map at the top level"},
      // The expression indexes keep text SQLite cannot parse out of the
      // table; JSON the document form refuses still gets in.
      {"not the document form", "'{\"a\":{\"__buf\":\"zz\"}}', x'', NULL",
       "backend: doc json decode: invalid __buf hex"},
      {"short prev", "'{}', x'', " + blob_literal(31, 2), "backend: hash blob wrong length: 31"},
      {"doc as blob", "x'7b7d', x'', NULL", "backend: sqlite: invalid column type Blob at index: 0"},
      {"luid as text", "'{}', 'u', NULL", "backend: sqlite: invalid column type Text at index: 1"},
  };
  // Rows of earlier cases stay in the table, so each case takes a new hash, 10 to 15, and its
  // lookup meets only its own row.
  std::uint8_t n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raw_sql("INSERT INTO _ds_documents VALUES (" + blob_literal(32, n) + ", " + c.values + ")");
    auto got = store().get_document(hash_of(n));
    ASSERT_FALSE(got);
    // display() puts "backend: " before the message, which the text field checked in the test
    // above does not have.
    EXPECT_EQ(got.error().display().rfind(c.expected, 0), 0u) << got.error().display();
    ++n;
  }
}

// Bool() yields false and true, so each test above runs twice, once per value.
INSTANTIATE_TEST_SUITE_P(Files, DocumentsTest, ::testing::Bool(), param_name);

}  // namespace
}  // namespace velk::document::sqlite::testing
