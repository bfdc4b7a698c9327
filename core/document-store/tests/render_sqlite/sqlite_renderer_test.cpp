// SqliteRenderer over an encrypted rendered.db: table layouts, the five
// operations, their failures, and names that must not reach SQL as code.
#include "velk/document/render_sqlite/sqlite_renderer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "render_fixture.h"

namespace velk::document::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives SqliteRenderer with lists of operations and reads the tables back through SQL. Upsert and
// Delete work on document tables keyed by hash, while TemporalInsert and TemporalArchive work on
// history tables whose rows stay when they are archived; EraseRendered and RewindHistory reach
// across tables for one document. Tables are made on first use inside the list's own transaction,
// so a failed list takes them away again. Tests therefore check the surviving tables as well as
// the rows and error text.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// A history row for document H(doc). The item has no "key" field, so its key column holds JSON
// null; archiving finds it through signerId inside the stored row.
TemporalInsert signer_row(std::uint8_t doc, std::string signer, std::string name,
                          cbor::Integer added_at = 1000) {
  return TemporalInsert{"identity_signers",
                        M({{"signerId", T(std::move(signer))},
                           {"name", T(std::move(name))},
                           {"hash", HB(0x11)},
                           {"docHash", HB(doc)},
                           {"addedAt", I(added_at)}})};
}

// Archives the rows of document H(doc) whose key_field equals key. The two actor bytes show up in
// removed_by as 0e0f.
TemporalArchive archive(std::uint8_t doc, cbor::Value key, std::int64_t at = 2000,
                        std::string key_field = "signerId") {
  return TemporalArchive{"identity_signers", H(doc), std::move(key_field), std::move(key), at,
                         Bytes{0x0e, 0x0f}};
}

using RendererTest = RenderedDbTest;

TEST_F(RendererTest, EmptyListSucceedsWithoutCreatingATable) {
  ASSERT_TRUE(render({}));
  EXPECT_TRUE(tables().empty());
}

// A batch is one transaction with a savepoint per list: a failing list
// leaves nothing of itself, even a table it made, and the others stay.
TEST_F(RendererTest, ABatchKeepsEachListWholeOrNotAtAll) {
  int commits = 0;
  {
    // The guard's scope ends before render_batch, which uses the same connection.
    auto guard = db_.connection->lock();
    // Counts commits through the pointer to the local. The comma expression returns 0, which lets
    // the commit go on; any other value would turn it into a rollback.
    sqlite3_commit_hook(guard.db(), [](void* n) { return ++*static_cast<int*>(n), 0; }, &commits);
  }
  // docHash must be bytes. As text it is treated as missing, even though the text spells a full
  // hash in hex.
  const auto bad = TemporalInsert{"hist", M({{"docHash", T(kHashA)}})};
  // The second list fails at its third operation, after it has written a note and created "other",
  // so there is real work to undo. The empty list still gets a result of its own, which keeps
  // results aligned with lists by position.
  const std::vector<std::vector<RenderOp>> lists = {
      {Upsert{D({{"title", T("a")}}), H(1), "note"}},
      {Upsert{D({{"title", T("b")}}), H(2), "note"}, Upsert{D({}), H(2), "other"}, bad},
      {},
      {Upsert{D({{"title", T("c")}}), H(3), "note"}, signer_row(3, "s1", "c")},
  };
  const auto results = db_.renderer->render_batch(lists);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0]);
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error(), "temporal row missing docHash");
  EXPECT_TRUE(results[2]);
  EXPECT_TRUE(results[3]);
  // One commit for four lists: the failed list rolls back to its savepoint without ending the
  // transaction around the batch.
  EXPECT_EQ(commits, 1);
  EXPECT_THAT(query("SELECT content FROM note ORDER BY hash"),
              ElementsAre(ElementsAre(R"(text:{"title":"a"})"), ElementsAre(R"(text:{"title":"c"})")));
  EXPECT_THAT(tables(), ElementsAre("identity_signers", "note"));
  // The table the failed list made is made again when it is next needed.
  ASSERT_TRUE(render({Upsert{D({}), H(2), "other"}}));
  EXPECT_EQ(query("SELECT hash FROM other").size(), 1u);
}

TEST_F(RendererTest, TablesHaveTheirFixedLayouts) {
  ASSERT_TRUE(render({Upsert{D({}), H(0xaa), "note"}, signer_row(0xaa, "s1", "a")}));
  EXPECT_THAT(tables(), ElementsAre("identity_signers", "note"));
  // name, declared type, not null, primary key
  EXPECT_THAT(query("SELECT name, type, \"notnull\", pk FROM pragma_table_info('note')"),
              ElementsAre(ElementsAre("text:hash", "text:BLOB", "int:0", "int:1"),
                          ElementsAre("text:uid", "text:BLOB", "int:0", "int:0"),
                          ElementsAre("text:luid", "text:BLOB", "int:0", "int:0"),
                          ElementsAre("text:parent", "text:BLOB", "int:0", "int:0"),
                          ElementsAre("text:createdAt", "text:INTEGER", "int:0", "int:0"),
                          ElementsAre("text:updatedAt", "text:INTEGER", "int:0", "int:0"),
                          ElementsAre("text:content", "text:TEXT", "int:1", "int:0")));
  // No column is a primary key here, unlike hash in the document table, so one document can have
  // several rows with the same key.
  EXPECT_THAT(query("SELECT name, type, \"notnull\", pk FROM pragma_table_info('identity_signers')"),
              ElementsAre(ElementsAre("text:doc_hash", "text:BLOB", "int:1", "int:0"),
                          ElementsAre("text:key", "text:TEXT", "int:1", "int:0"),
                          ElementsAre("text:added_at", "text:INTEGER", "int:1", "int:0"),
                          ElementsAre("text:added_by", "text:BLOB", "int:0", "int:0"),
                          ElementsAre("text:removed_at", "text:INTEGER", "int:0", "int:0"),
                          ElementsAre("text:removed_by", "text:BLOB", "int:0", "int:0"),
                          ElementsAre("text:row", "text:TEXT", "int:1", "int:0")));
  // The column order serves archiving, which looks for a document's rows that are still active:
  // doc_hash and key are compared first, then removed_at.
  EXPECT_THAT(query("SELECT name FROM pragma_index_info('idx_identity_signers_active')"),
              ElementsAre(ElementsAre("text:doc_hash"), ElementsAre("text:key"),
                          ElementsAre("text:removed_at")));
}

TEST_F(RendererTest, UpsertTakesTheLookupColumnsByTheirRules) {
  struct Case {
    const char* what;
    Document doc;
    std::vector<std::string> columns;  // uid, luid, parent, createdAt, updatedAt
  };
  // 2^63, one more than the largest signed 64-bit value. The cast comes before the shift because
  // an int can't hold the result. So beyond - 1 and -beyond are the two ends of the range that a
  // column accepts, and beyond itself becomes NULL.
  const cbor::Integer beyond = static_cast<cbor::Integer>(1) << 63;
  // A value of the wrong kind is not converted: the text "0102" does not become the blob 0102. In
  // the last case the first uid is text, so the column is NULL although a later uid holds bytes.
  // An empty byte string stays an empty blob and does not turn into NULL.
  const std::vector<Case> cases = {
      {"all present",
       D({{"uid", B({1, 2})}, {"luid", B({3})}, {"parent", HB(0xcc)}, {"createdAt", I(5)},
          {"updatedAt", I(-7)}}),
       {"blob:0102", "blob:03", "blob:" + std::string(64, 'c'), "int:5", "int:-7"}},
      {"wrong kinds and ranges",
       D({{"uid", T("0102")}, {"luid", I(3)}, {"createdAt", T("5")}, {"updatedAt", I(beyond)}}),
       {"NULL", "NULL", "NULL", "NULL", "NULL"}},
      {"signed 64-bit bounds", D({{"createdAt", I(beyond - 1)}, {"updatedAt", I(-beyond)}}),
       {"NULL", "NULL", "NULL", "int:9223372036854775807", "int:-9223372036854775808"}},
      {"first entry of a name counts", D({{"uid", T("x")}, {"uid", B({9})}, {"luid", B({})}}),
       {"NULL", "blob:", "NULL", "NULL", "NULL"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one hash, so each upsert replaces the row before it. A column missing from
    // the new document must go back to NULL and not keep the earlier value.
    ASSERT_TRUE(render({Upsert{c.doc, H(0xaa), "note"}}));
    auto rows = query("SELECT uid, luid, parent, createdAt, updatedAt FROM note");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], c.columns);
  }
}

TEST_F(RendererTest, UpsertReplacesByHashAndDeleteRemoves) {
  // Two upserts of 0xaa in one list: the later one wins and its content replaces the first
  // entirely. The JSON has its keys sorted, "blob" before "title", whatever their order in the
  // document, and bytes become an object with lower-case hex under "__buf".
  ASSERT_TRUE(render({Upsert{D({{"title", T("one")}}), H(0xaa), "note"},
                      Upsert{D({{"title", T("two")}, {"blob", B({0xAB})}}), H(0xaa), "note"},
                      Upsert{D({{"title", T("other")}}), H(0xbb), "note"}}));
  EXPECT_THAT(query("SELECT hash, content FROM note ORDER BY hash"),
              ElementsAre(ElementsAre("blob:" + kHashA, R"(text:{"blob":{"__buf":"ab"},"title":"two"})"),
                          ElementsAre("blob:" + kHashB, R"(text:{"title":"other"})")));

  // The second Delete finds no row, which is not an error, so a removal can be repeated.
  ASSERT_TRUE(render({Delete{"note", H(0xaa)}, Delete{"note", H(0xaa)}}));
  EXPECT_THAT(query("SELECT hash FROM note"), ElementsAre(ElementsAre("blob:" + kHashB)));

  // A type never rendered gets its empty table.
  ASSERT_TRUE(render({Delete{"never-seen", H(0xaa)}}));
  EXPECT_THAT(tables(), ElementsAre("never_seen", "note"));
  EXPECT_TRUE(query("SELECT * FROM never_seen").empty());
}

// Erasing a document takes its row out of every document table (a type it
// left included) and its rows out of every temporal table, archived or not,
// whatever their names; other documents, views and other tables stay.
TEST_F(RendererTest, EraseRemovesEveryRowOfOneDocument) {
  // Document 0xaa is rendered under two types, as happens when its type changes, and has archived
  // and active history in differently named tables. In the name memo "x" the space and both quotes
  // become underscores, giving memo__x_.
  ASSERT_TRUE(render({Upsert{D({{"title", T("old type")}}), H(0xaa), "note"},
                      Upsert{D({{"title", T("now")}}), H(0xaa), "memo \"x\""},
                      Upsert{D({{"title", T("other")}}), H(0xbb), "note"}, signer_row(0xaa, "s1", "a"),
                      archive(0xaa, T("s1")), signer_row(0xaa, "s2", "b"), signer_row(0xbb, "s1", "c"),
                      TemporalInsert{"note_tags", M({{"docHash", HB(0xaa)}})}}));
  {
    auto guard = db_.connection->lock();
    // The extra table has a hash column holding the erased document's hash, yet it must stay. A
    // column name alone is not enough to make a table one of the renderer's; the view, with hash
    // and content, must not be deleted from either.
    const std::string own = "CREATE TABLE own (hash BLOB, kind TEXT); INSERT INTO own VALUES (x'" + kHashA +
                            "', 'kept'); CREATE VIEW seen AS SELECT hash, content FROM note;";
    ASSERT_EQ(sqlite3_exec(guard.db(), own.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ASSERT_TRUE(render({EraseRendered{H(0xaa)}}));
  EXPECT_THAT(query("SELECT hash FROM note"), ElementsAre(ElementsAre("blob:" + kHashB)));
  EXPECT_TRUE(query("SELECT * FROM memo__x_").empty());
  EXPECT_THAT(query("SELECT doc_hash FROM identity_signers"), ElementsAre(ElementsAre("blob:" + kHashB)));
  EXPECT_TRUE(query("SELECT * FROM note_tags").empty());
  EXPECT_THAT(query("SELECT kind FROM own"), ElementsAre(ElementsAre("text:kept")));
  // Erasing what is not there, or on a database without tables, succeeds.
  ASSERT_TRUE(render({EraseRendered{H(0xcc)}}));
}

// Taking a document's history back to a time drops its rows added since
// and makes current again its rows removed since, in every temporal
// table; its earlier history, its document row and other documents stay.
TEST_F(RendererTest, RewindTakesOneDocumentsHistoryBackToATime) {
  // The rows lie around the rewind time of 2000. "early" is removed at 1800 and stays archived.
  // "kept" is added at 1500 and removed at exactly 2000, so it becomes active again. "late" is
  // added at exactly 2000 and goes. Both limits therefore include the given time. The other
  // document has later times still and must not change.
  ASSERT_TRUE(render({Upsert{D({{"title", T("a")}}), H(0xaa), "note"}, signer_row(0xaa, "early", "a", 1000),
                      archive(0xaa, T("early"), 1800), signer_row(0xaa, "kept", "a", 1500), archive(0xaa, T("kept"), 2000),
                      signer_row(0xaa, "late", "a", 2000), signer_row(0xbb, "other", "b", 2500),
                      archive(0xbb, T("other"), 2600),
                      TemporalInsert{"note_tags", M({{"docHash", HB(0xaa)}, {"addedAt", I(2100)}})}}));
  ASSERT_TRUE(render({RewindHistory{H(0xaa), 2000}}));
  EXPECT_THAT(query("SELECT json_extract(row, '$.signerId'), added_at, removed_at FROM identity_signers WHERE doc_hash = x'" + kHashA +
                    "' ORDER BY added_at"),
              ElementsAre(ElementsAre("text:early", "int:1000", "int:1800"),
                          ElementsAre("text:kept", "int:1500", "NULL")));
  EXPECT_THAT(query("SELECT removed_at FROM identity_signers WHERE doc_hash = x'" + kHashB + "'"),
              ElementsAre(ElementsAre("int:2600")));
  EXPECT_TRUE(query("SELECT * FROM note_tags").empty());
  EXPECT_THAT(query("SELECT hash FROM note"), ElementsAre(ElementsAre("blob:" + kHashA)));
  // A rewind selects by document and then by time, once for added rows and once for removed ones;
  // these two indexes match those lookups.
  EXPECT_THAT(query("SELECT name FROM pragma_index_info('idx_identity_signers_added')"),
              ElementsAre(ElementsAre("text:doc_hash"), ElementsAre("text:added_at")));
  EXPECT_THAT(query("SELECT name FROM pragma_index_info('idx_identity_signers_removed')"),
              ElementsAre(ElementsAre("text:doc_hash"), ElementsAre("text:removed_at")));
}

TEST_F(RendererTest, TemporalInsertFillsItsColumns) {
  struct Case {
    const char* what;
    cbor::Value item;
    std::vector<std::string> columns;  // key, added_at, added_by, removed_at, removed_by
  };
  // The largest unsigned 64-bit value, 2^64 - 1. SQLite stores signed integers, so its bits read
  // back as -1. One more no longer fits and falls back to 0, as a negative or missing time does.
  const cbor::Integer max_u64 = cbor::kIntegerMax;
  // The key column holds JSON, not bare text: k1 is stored with its quotes, a map with its keys
  // sorted, and a missing key as null. An actor given as text is not read as hex, so "07" leaves
  // added_by NULL.
  const std::vector<Case> cases = {
      {"key, time and actor",
       M({{"key", T("k1")}, {"docHash", HB(0xaa)}, {"addedAt", I(1234)}, {"addedBy", B({7})}}),
       {R"(text:"k1")", "int:1234", "blob:07", "NULL", "NULL"}},
      {"no key, no time", M({{"docHash", HB(0xaa)}}), {"text:null", "int:0", "NULL", "NULL", "NULL"}},
      {"map key, negative time, text actor",
       M({{"key", M({{"b", I(1)}, {"a", I(2)}})}, {"docHash", HB(0xaa)}, {"addedAt", I(-5)},
          {"addedBy", T("07")}}),
       {R"(text:{"a":2,"b":1})", "int:0", "NULL", "NULL", "NULL"}},
      {"largest unsigned time keeps its bits", M({{"docHash", HB(0xaa)}, {"addedAt", I(max_u64)}}),
       {"text:null", "int:-1", "NULL", "NULL", "NULL"}},
      {"beyond unsigned time", M({{"docHash", HB(0xaa)}, {"addedAt", I(max_u64 + 1)}}),
       {"text:null", "int:0", "NULL", "NULL", "NULL"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(render({TemporalInsert{"hist", c.item}}));
    // The cases add to one table, so the highest rowid picks the row just inserted.
    auto rows = query("SELECT key, added_at, added_by, removed_at, removed_by FROM hist "
                      "ORDER BY rowid DESC LIMIT 1");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], c.columns);
  }
}

TEST_F(RendererTest, TemporalInsertNeverReplaces) {
  // Two identical inserts give two rows, because history tables have no unique key. Callers that
  // don't want a second active row archive the first one beforehand.
  ASSERT_TRUE(render({signer_row(0xaa, "s1", "a"), signer_row(0xaa, "s1", "a")}));
  auto rows = query("SELECT doc_hash, row FROM identity_signers");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], rows[1]);
  EXPECT_EQ(rows[0][0], "blob:" + kHashA);
  // The whole item is kept in the row column, including the fields that also have columns. Keys
  // come out sorted, and both hashes appear as "__buf" objects.
  EXPECT_EQ(rows[0][1], "text:{\"addedAt\":1000,\"docHash\":{\"__buf\":\"" + kHashA +
                            "\"},\"hash\":{\"__buf\":\"" + std::string(64, '1') +
                            "\"},\"name\":\"a\",\"signerId\":\"s1\"}");
}

// The first failure ends the list, and what the list wrote before it is
// taken back: the rendered tables never hold part of a change.
TEST_F(RendererTest, FirstFailureUndoesTheWholeList) {
  // Rendered by a call of its own, so it is committed and has to survive the failing list below.
  ASSERT_TRUE(render({Upsert{D({{"v", I(1)}}), H(0xaa), "note"}}));
  auto bad = TemporalInsert{"identity_signers", M({{"docHash", T(kHashA)}})};
  auto result = render({Upsert{D({{"v", I(2)}}), H(0xaa), "note"}, signer_row(0xaa, "s1", "a"), bad,
                        Upsert{D({}), H(0xbb), "note"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "temporal row missing docHash");
  EXPECT_THAT(query("SELECT content FROM note"), ElementsAre(ElementsAre(R"(text:{"v":1})")));
  // The temporal table was created by the failed list and is gone with it; note was there before
  // and remains.
  EXPECT_THAT(tables(), ElementsAre("note"));
}

TEST_F(RendererTest, EncodingFailuresNameTheirStep) {
  // A tagged value has no JSON form here, so it makes an encoding step fail on demand. Placed in a
  // document, in a temporal row or in an archive key, it shows which step reports the error.
  const cbor::Value tagged = cbor::Value::tag(1, I(5));
  struct Case {
    const char* what;
    RenderOp op;
    const char* prefix;
  };
  // A map without docHash and an item that is no map give the same message, since neither offers
  // the field. The archive key is encoded even though the table holds no row that could match.
  const std::vector<Case> cases = {
      {"upsert", Upsert{D({{"when", tagged}}), H(0xaa), "note"}, "encode json: "},
      {"insert row", TemporalInsert{"hist", M({{"docHash", HB(0xaa)}, {"x", tagged}})},
       "encode temporal row: "},
      {"insert without docHash", TemporalInsert{"hist", M({{"addedAt", I(1)}})},
       "temporal row missing docHash"},
      {"insert of a non-map", TemporalInsert{"hist", I(1)}, "temporal row missing docHash"},
      {"archive key", TemporalArchive{"hist", H(0xaa), "k", tagged, 1, std::nullopt}, "encode key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = render({c.op});
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), StartsWith(c.prefix));
  }
  // The tables were made before the encoding failed, and went with the list.
  EXPECT_TRUE(tables().empty());
}

TEST_F(RendererTest, ArchiveMarksOnlyActiveRowsOfThatDocumentAndKey) {
  // Two signers in one document and the first signer's id again in another: an archive that
  // ignored either the document or the key would mark too many rows.
  ASSERT_TRUE(render({signer_row(0xaa, "s1", "a"), signer_row(0xaa, "s2", "b"),
                      signer_row(0xbb, "s1", "a")}));
  ASSERT_TRUE(render({archive(0xaa, T("s1"), 2000)}));
  // Archiving again leaves the first removal in place.
  ASSERT_TRUE(render({archive(0xaa, T("s1"), 3000)}));
  // A key that matches nothing is a success, not an error.
  ASSERT_TRUE(render({TemporalArchive{"identity_signers", H(0xaa), "signerId", T("nobody"), 4000,
                                      std::nullopt}}));
  EXPECT_THAT(query("SELECT doc_hash, json_extract(row, '$.signerId'), removed_at, removed_by "
                    "FROM identity_signers ORDER BY rowid"),
              ElementsAre(ElementsAre("blob:" + kHashA, "text:s1", "int:2000", "blob:0e0f"),
                          ElementsAre("blob:" + kHashA, "text:s2", "NULL", "NULL"),
                          ElementsAre("blob:" + kHashB, "text:s1", "NULL", "NULL")));

  // A changed item: the old row archived, the new one active.
  ASSERT_TRUE(render({archive(0xaa, T("s2"), 5000), signer_row(0xaa, "s2", "b2", 5000)}));
  EXPECT_THAT(query("SELECT json_extract(row, '$.name'), removed_at FROM identity_signers "
                    "WHERE json_extract(row, '$.signerId') = 's2' ORDER BY rowid"),
              ElementsAre(ElementsAre("text:b", "int:5000"), ElementsAre("text:b2", "NULL")));
}

// Each case stores three rows for one document: the item to archive, a near miss and one without
// the key field. Just the first may be marked.
TEST_F(RendererTest, ArchiveMatchesKeysOfEveryKind) {
  struct Case {
    const char* what;
    std::string key_field;
    cbor::Value key;    // as in the item
    cbor::Value other;  // another item's key that must stay active
  };
  // The near misses are values that SQL could take for equal: the text "7" and the number 7, or
  // true and 1, which is how SQLite extracts a JSON true. A null key must not match a row that
  // lacks the field, although both extract as NULL. Maps compare by content, so {"b":1,"a":2}
  // matches its sorted form. A dot or bracket in a field name is part of the name and not a step
  // into the JSON.
  const std::vector<Case> cases = {
      {"text", "id", T("7"), I(7)},
      {"bytes, through their hex", "id", B({0xAB, 0x01}), B({0xAB, 0x02})},
      {"integer", "id", I(7), T("7")},
      {"negative integer", "id", I(-3), I(3)},
      {"boolean", "id", cbor::Value::boolean(true), I(1)},
      {"null", "id", cbor::Value::null(), cbor::Value::boolean(false)},
      {"text that looks like an object", "id", T("{\"a\":1}"), M({{"a", I(1)}})},
      {"map, entry order aside", "id", M({{"b", I(1)}, {"a", I(2)}}), M({{"a", I(1)}})},
      {"field name with a dot", "id.x", T("k"), T("j")},
      {"field name with a bracket", "a[0]", T("k"), T("j")},
  };
  std::uint8_t doc = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The table is shared by the cases, so a fresh document number keeps earlier rows out of the
    // match and out of the query.
    ++doc;
    cbor::Map item1{{T(c.key_field), c.key}, {T("docHash"), HB(doc)}};
    cbor::Map item2{{T(c.key_field), c.other}, {T("docHash"), HB(doc)}};
    cbor::Map keyless{{T("docHash"), HB(doc)}};
    ASSERT_TRUE(render({TemporalInsert{"hist", cbor::Value::map(item1)},
                        TemporalInsert{"hist", cbor::Value::map(item2)},
                        TemporalInsert{"hist", cbor::Value::map(keyless)}}));
    ASSERT_TRUE(render({TemporalArchive{"hist", H(doc), c.key_field, c.key, 99, std::nullopt}}));
    auto rows = query("SELECT removed_at FROM hist WHERE doc_hash = x'" + hex_encode(H(doc).span()) +
                      "' ORDER BY rowid");
    EXPECT_THAT(rows, ElementsAre(ElementsAre("int:99"), ElementsAre("NULL"), ElementsAre("NULL")));
  }
}

TEST_F(RendererTest, HostileNamesStayNames) {
  ASSERT_TRUE(render({Upsert{D({}), H(0x01), "victim"}}));
  struct Case {
    std::string type;
    std::string table;
  };
  // Characters other than ASCII letters, digits and underscores become one underscore each. In the
  // first name the quote, semicolon and space after x turn into three. The five bytes of the
  // non-ASCII name are two characters and give two. Keywords, names made of digits and even the
  // empty name work because the table name is quoted.
  const std::vector<Case> cases = {
      {"x\"; DROP TABLE victim; --", "x___DROP_TABLE_victim____"},
      {"note') ; DELETE FROM victim; --", "note_____DELETE_FROM_victim____"},
      {"select", "select"},
      {"123", "123"},
      {"a-b.c", "a_b_c"},
      {"a b", "a_b"},
      {"a.b", "a_b"},  // shares a_b
      {"\xC3\xBC\xE2\x82\xAC", "__"},  // one "_" per character
      {"", ""},
  };
  std::uint8_t n = 0x10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ++n;
    // All three kinds of statement run with the name, since each builds its own SQL. The suffix
    // keeps the history table apart from the document table of the same type.
    ASSERT_TRUE(render({Upsert{D({{"type", T(c.type)}}), H(n), c.type},
                        TemporalInsert{c.type + "_h", M({{"docHash", HB(n)}})},
                        TemporalArchive{c.type + "_h", H(n), "k", T(c.type), 5, std::nullopt}}));
    EXPECT_FALSE(query("SELECT hash FROM \"" + c.table + "\" WHERE hash = x'" +
                       hex_encode(H(n).span()) + "'")
                     .empty());
  }
  // "a b" and "a.b" map to the same table, and their documents stay apart by hash.
  EXPECT_EQ(query("SELECT * FROM a_b").size(), 2u);
  // The victim table still has its one row, so neither the DROP nor the DELETE in the names was
  // run.
  EXPECT_EQ(query("SELECT * FROM victim").size(), 1u);
  EXPECT_THAT(query("SELECT name FROM sqlite_master WHERE name LIKE 'idx%select%' ORDER BY name"),
              ElementsAre(ElementsAre("text:idx_select_h_active"), ElementsAre("text:idx_select_h_added"),
                          ElementsAre("text:idx_select_h_removed")));
}

// The key field is bound into a JSON path, never into the statement: at
// worst the path is malformed and the database says so.
TEST_F(RendererTest, HostileKeyFieldOnlyShapesThePath) {
  ASSERT_TRUE(render({signer_row(0xaa, "s1", "a")}));
  // The single quote and parenthesis have no meaning inside the bound path. It names a field that
  // no row has, so the call succeeds and marks nothing.
  ASSERT_TRUE(render({archive(0xaa, T("s1"), 10, "signerId') OR 1=1; --")}));
  // The double quote ends the quoted field name early and leaves trailing text, so SQLite rejects
  // the path.
  auto result = render({archive(0xaa, T("s1"), 10, "signerId\" OR 1=1 --")});
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("temporal archive: "));
  // Had OR 1=1 become part of the statement, the row would show 10 here.
  EXPECT_THAT(query("SELECT removed_at FROM identity_signers"), ElementsAre(ElementsAre("NULL")));
}

TEST_F(RendererTest, ReservedNameFailsWithTheDatabasesText) {
  // SQLite keeps names beginning with sqlite_ for itself, so creating the table fails and its text
  // is passed on behind the step's prefix.
  auto result = render({TemporalInsert{"sqlite_stat1", M({{"docHash", HB(1)}})}});
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("create temporal table: "));
  EXPECT_THAT(result.error(), HasSubstr("reserved"));
  // Delete makes its table first, as the never-seen type shows, so it fails at creation and not at
  // the delete.
  result = render({Delete{"sqlite_master", H(1)}});
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("create doc table: "));
}

// Each kind's statement fails under its own prefix with the database's text
// when it meets the other kind's table.
TEST_F(RendererTest, DocumentAndTemporalTablesOfOneNameCollide) {
  // Creates one table of each kind. The cases then send the other kind's operations to them, and
  // the statement fails on a column that the table does not have, which is why the message
  // mentions a column.
  ASSERT_TRUE(render({Upsert{D({}), H(1), "doc_first"},
                      TemporalInsert{"temporal_first", M({{"docHash", HB(1)}})}}));
  struct Case {
    RenderOp op;
    const char* prefix;
  };
  const std::vector<Case> cases = {
      {TemporalInsert{"doc_first", M({{"docHash", HB(1)}})}, "temporal insert: "},
      {TemporalArchive{"doc_first", H(1), "k", T("v"), 1, std::nullopt}, "temporal archive: "},
      {Upsert{D({}), H(1), "temporal_first"}, "upsert: "},
      {Delete{"temporal_first", H(1)}, "delete: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto result = render({c.op});
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), StartsWith(c.prefix));
    EXPECT_THAT(result.error(), HasSubstr("column"));
  }

  // A later run meets the table the other kind made in an earlier one.
  SqliteRenderer restarted(db_.connection);
  auto result = restarted.render({Upsert{D({}), H(1), "temporal_first"}});
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("upsert: "));
}

TEST_F(RendererTest, FailedCreationIsTriedAgain) {
  // The view occupies the name, so the table can't be created. query serves for statements without
  // rows too; it steps them once and returns nothing.
  query("CREATE VIEW hist AS SELECT 1 AS doc_hash");
  auto result = render({TemporalInsert{"hist", M({{"docHash", HB(1)}})}});
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("create temporal table: "));
  query("DROP VIEW hist");
  // Works with the same renderer after the view is dropped, so a failed creation must not be
  // remembered as done.
  ASSERT_TRUE(render({TemporalInsert{"hist", M({{"docHash", HB(1)}})}}));
  EXPECT_EQ(query("SELECT * FROM hist").size(), 1u);
}

TEST_F(RendererTest, RestartedRendererReusesExistingTables) {
  ASSERT_TRUE(render({Upsert{D({{"v", I(1)}}), H(1), "note"}, signer_row(1, "s", "a")}));
  SqliteRenderer restarted(db_.connection);
  // The new renderer meets both tables already filled. Its upsert must replace the old row and its
  // archive must find the signer added through the first renderer.
  ASSERT_TRUE(restarted.render({Upsert{D({{"v", I(2)}}), H(1), "note"}, archive(1, T("s"))}));
  EXPECT_THAT(query("SELECT content FROM note"), ElementsAre(ElementsAre(R"(text:{"v":2})")));
  EXPECT_THAT(query("SELECT removed_at FROM identity_signers"), ElementsAre(ElementsAre("int:2000")));
}

TEST_F(RendererTest, ConcurrentCallsAndReadersShareTheConnection) {
  constexpr int kThreads = 4;
  constexpr int kDocs = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kDocs; ++i) {
        // Numbers run from 0 to 3 * 25 + 24 = 99. They fit a byte and don't repeat between
        // threads, so a hash is never shared and 100 rows are expected in each table.
        const auto n = static_cast<std::uint8_t>(t * kDocs + i);
        EXPECT_TRUE(render({Upsert{D({{"n", I(n)}}), H(n), "note"},
                            TemporalInsert{"hist", M({{"key", I(n)}, {"docHash", HB(n)}})}}));
        // A read between the writes, so that readers compete for the lock as well.
        query("SELECT count(*) FROM sqlite_master");
      }
    });
  }
  // The counts below are right once all threads have finished.
  for (auto& th : threads) th.join();
  EXPECT_THAT(query("SELECT count(*) FROM note"), ElementsAre(ElementsAre("int:100")));
  EXPECT_THAT(query("SELECT count(*) FROM hist"), ElementsAre(ElementsAre("int:100")));
}

}  // namespace
}  // namespace velk::document::testing
