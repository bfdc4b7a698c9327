// The ds.db schema: tables, columns and indexes as declared; the script is
// harmless on every later open; keyed opens refuse a file the key does not
// open and leave it untouched.
#include <fstream>
#include <iterator>

#include "fixture.h"
#include "velk/keyslots/cipher_provider.h"

namespace velk::document::sqlite::testing {
namespace {

constexpr const char* kRefusedColumns =
    "seq:INTEGER:0:1 hash:BLOB:1:0 signatures:BLOB:1:0 peer:BLOB:1:0 waits_for:BLOB:0:0 wait:INTEGER:1:0 "
    "recheck:INTEGER:1:0";

// Each helper prepares one statement on connection_, steps it to its end and finalizes it, so none
// stays open on the connection when a test resets it. A failed prepare is reported without
// stopping the test: stmt is then null, the first step does not return SQLITE_ROW, and the helper
// gives an empty string.
class SchemaTest : public DsTest {
 protected:
  // Every row of `sql`, its columns as text (NULL empty) joined by spaces.
  std::string rows(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(connection_->db(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    std::string out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        if (c > 0) out += ' ';
        // SQL NULL comes back as a null pointer, which must not be appended to a string. The
        // separating space is already written, so an empty column still shows by its place: 3, 03,
        // empty, empty, 0, 0 gives "3 03   0 0".
        if (const auto* text = sqlite3_column_text(stmt, c)) out += reinterpret_cast<const char*>(text);
      }
      out += '\n';
    }
    sqlite3_finalize(stmt);
    return out;
  }

  // "name:type:notnull:pk" per column, joined by spaces.
  std::string columns(const std::string& table) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(connection_->db(), ("PRAGMA table_info(" + table + ")").c_str(), -1,
                                 &stmt, nullptr),
              SQLITE_OK);
    std::string out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      if (!out.empty()) out += ' ';
      out += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
      out += ':';
      out += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2));
      // Column 3 is the NOT NULL flag and column 5 the place in the primary key, counted from 1,
      // with 0 for a column outside it. Column 4, the default value, is skipped, so a changed
      // default does not show in these strings.
      out += ':' + std::to_string(sqlite3_column_int(stmt, 3)) + ':' +
             std::to_string(sqlite3_column_int(stmt, 5));
    }
    sqlite3_finalize(stmt);
    return out;
  }

  std::string objects() {
    sqlite3_stmt* stmt = nullptr;
    // The indexes left out are those SQLite makes by itself for PRIMARY KEY and UNIQUE
    // constraints. Ordering by the catalogue's rowid gives the order of creation in a new file.
    EXPECT_EQ(sqlite3_prepare_v2(connection_->db(),
                                 "SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE "
                                 "'sqlite_autoindex%' ORDER BY rowid",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    std::string out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0; c < 3; ++c) {
        out += reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        out += c == 2 ? "\n" : " ";
      }
    }
    sqlite3_finalize(stmt);
    return out;
  }

  std::string plan(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(connection_->db(), ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &stmt,
                                 nullptr),
              SQLITE_OK);
    std::string out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // Column 3 of EXPLAIN QUERY PLAN is the readable detail, which names the index a step uses.
      // The query itself is not run, so the values in it need not match any row.
      out += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
      out += '\n';
    }
    sqlite3_finalize(stmt);
    return out;
  }
};

// Used for a new file and for files brought up from three earlier forms: both must end with the
// same columns in the same order, since table_info lists them as they stand in the table.
constexpr const char* kRenderStaleColumns =
    "root:BLOB:0:1 payer:BLOB:0:0 freed:INTEGER:1:0 prepaid_by:BLOB:0:0 prepaid:INTEGER:1:0 held_by:BLOB:0:0 "
    "held:INTEGER:1:0";

TEST_P(SchemaTest, CreatesTablesAndIndexesInScriptOrder) {
  // The whole list is compared, so a table, index or trigger that is added, renamed or moved in
  // the script must be changed here too. sqlite_sequence is SQLite's own table, made along with
  // the first AUTOINCREMENT table, which is why it stands right after _ds_refetch.
  EXPECT_EQ(objects(),
            "table _ds_documents _ds_documents\n"
            "index idx_documents_type _ds_documents\n"
            "index idx_documents_parent _ds_documents\n"
            "table _ds_log _ds_log\n"
            "index idx_log_root_time _ds_log\n"
            "index idx_log_root_received _ds_log\n"
            "index idx_log_received _ds_log\n"
            "table _ds_refused _ds_refused\n"
            "index idx_refused_waits _ds_refused\n"
            "index idx_refused_share _ds_refused\n"
            "table _ds_refusal_counts _ds_refusal_counts\n"
            "table _ds_refetch _ds_refetch\n"
            "table sqlite_sequence sqlite_sequence\n"
            "table _ds_contact_usage _ds_contact_usage\n"
            "table _ds_trash _ds_trash\n"
            "index idx_trash_group _ds_trash\n"
            "index idx_trash_parent _ds_trash\n"
            "table _ds_bans _ds_bans\n"
            "table _ds_render_stale _ds_render_stale\n"
            "table _ds_kept_states _ds_kept_states\n"
            "table _ds_log_version _ds_log_version\n"
            "trigger log_version_on_insert _ds_log\n"
            "trigger log_version_on_update _ds_log\n"
            "trigger log_version_on_delete _ds_log\n");
  // The key column shows 0 for NOT NULL because SQLite does not infer NOT NULL from a BLOB PRIMARY
  // KEY in an ordinary table.
  EXPECT_EQ(columns("_ds_documents"),
            "hash:BLOB:0:1 doc:TEXT:1:0 luid:BLOB:1:0 prev_edit:BLOB:0:0");
  EXPECT_EQ(columns("_ds_log"),
            "hash:BLOB:0:1 prev:BLOB:0:0 root:BLOB:1:0 doc_type:TEXT:0:0 time:INTEGER:1:0 "
            "received_at:INTEGER:1:0 cbor:BLOB:1:0 signed:BLOB:0:0");
  EXPECT_EQ(columns("_ds_trash"),
            "root:BLOB:0:1 doc:TEXT:1:0 luid:BLOB:1:0 prev_edit:BLOB:0:0 doc_type:TEXT:0:0 "
            "deleted_by:BLOB:1:0 deleted_at:INTEGER:1:0 grp:BLOB:1:0");
  EXPECT_EQ(columns("_ds_bans"), "root:BLOB:0:1");
  EXPECT_EQ(columns("_ds_render_stale"), kRenderStaleColumns);
  EXPECT_EQ(columns("_ds_refused"), kRefusedColumns);
  EXPECT_EQ(columns("_ds_refetch"), "seq:INTEGER:0:1 hash:BLOB:0:0 peer:BLOB:1:0");
  // A key of three columns: the last numbers 1, 2 and 3 give their order in it, root, then time,
  // then hash.
  EXPECT_EQ(columns("_ds_kept_states"),
            "root:BLOB:1:1 time:INTEGER:1:2 hash:BLOB:1:3 deleted:INTEGER:1:0 state:BLOB:1:0");
  EXPECT_EQ(columns("_ds_log_version"), "root:BLOB:0:1 version:INTEGER:1:0");
}

TEST_P(SchemaTest, FilterTextsUseTheExpressionIndexes) {
  // SQLite uses an index on an expression only where the query spells the same expression. A
  // change to the JSON path on one side alone would turn the search into a scan without changing
  // its rows, so only the plan can show it.
  EXPECT_NE(plan("SELECT hash FROM _ds_documents WHERE json_extract(doc, '$._type') = 'x'")
                .find("idx_documents_type"),
            std::string::npos);
  EXPECT_NE(plan("SELECT hash FROM _ds_documents WHERE json_extract(doc, '$.parent.__buf') = 'x'")
                .find("idx_documents_parent"),
            std::string::npos);
  EXPECT_NE(plan("SELECT hash FROM _ds_log WHERE root = x'00' ORDER BY time").find("idx_log_root_time"),
            std::string::npos);
  // A discover page reads every root's news at once: no scan of the whole log.
  EXPECT_NE(plan("SELECT hash FROM _ds_log WHERE received_at > 5 ORDER BY received_at")
                .find("idx_log_received"),
            std::string::npos);
}

TEST_P(SchemaTest, RerunningTheScriptChangesNothing) {
  // The row is there so that a script which dropped and made a table again would be caught by the
  // count, even with the catalogue unchanged.
  ASSERT_TRUE(store().put_document(hash_of(1), {doc({{"a", integer(1)}}), {}, std::nullopt}));
  const std::string before = objects();
  ASSERT_TRUE(run_ds_schema(connection_->db()));
  EXPECT_EQ(objects(), before);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM _ds_documents"), 1);
}

TEST_P(SchemaTest, ReopeningTheFileKeepsItsRows) {
  ASSERT_TRUE(store().put_document(hash_of(1), {doc({{"a", integer(1)}}), {}, std::nullopt}));
  // Store and connection are both let go before the file is opened again, so the read below is
  // answered by a new connection.
  store_.reset();
  connection_.reset();
  auto again = GetParam() ? open_encrypted_ds(db_path(), test_key(1)) : open_plain_ds(db_path());
  ASSERT_TRUE(again) << again.error().text();
  SqlitePersistence reopened(again.value());
  auto got = reopened.get_document(hash_of(1));
  ASSERT_TRUE(got) << error_text(got);
  // The outer result says the read worked, the inner optional that the row was found; a lost row
  // would pass the first check and fail here.
  EXPECT_TRUE(got->has_value());
}

// A file whose refusal table has its first form (a hash only) opens; the
// table takes its present form, its rows dropped (they only cost a check of
// what they refused); the other tables keep theirs.
TEST_P(SchemaTest, ARefusalTableOfTheFirstFormIsReplaced) {
  ASSERT_TRUE(store().put_document(hash_of(1), {doc({{"a", integer(1)}}), {}, std::nullopt}));
  // Dropping the table drops its indexes with it, so the file is left with the bare one-column
  // table. The document stored above is the witness that other tables are not touched.
  raw_sql("DROP TABLE _ds_refused; CREATE TABLE _ds_refused (hash BLOB PRIMARY KEY);"
          "INSERT INTO _ds_refused (hash) VALUES (x'01')");
  store_.reset();
  connection_.reset();
  auto again = GetParam() ? open_encrypted_ds(db_path(), test_key(1)) : open_plain_ds(db_path());
  ASSERT_TRUE(again) << again.error().text();
  // The helpers go through connection_, which was reset above; without this line they would have
  // no connection to read from.
  connection_ = again.value();
  EXPECT_EQ(columns("_ds_refused"), kRefusedColumns);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM _ds_refused"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM _ds_documents"), 1);
}

// A file of the second form (one refusal per entry, no peer) keeps every
// refusal, as a refusal of no peer: a wait for a root, a wait for an
// identity (an unknown signer's, recorded under no digest and checked at
// every offer), one waiting for nothing; and what was lifted and still to
// be fetched again.
TEST_P(SchemaTest, RefusalsOfTheSecondFormAreKeptAsRefusalsOfNoPeer) {
  // The counts table is dropped and not put back, so the counts checked below must be worked out
  // when the file is opened. The three refusals differ so that each takes another wait value: row
  // 1 waits for 0F and gets 1, row 2 with its 32 zero bytes gets 2 and recheck 1, row 3 waits for
  // NULL and gets 0.
  raw_sql("DROP TABLE _ds_refused; DROP TABLE _ds_refetch; DROP TABLE _ds_refusal_counts;"
          "CREATE TABLE _ds_refused (seq INTEGER PRIMARY KEY, hash BLOB NOT NULL UNIQUE,"
          "  signatures BLOB NOT NULL, waits_for BLOB);"
          "CREATE INDEX idx_refused_waits ON _ds_refused(waits_for);"
          "CREATE TABLE _ds_refetch (seq INTEGER PRIMARY KEY AUTOINCREMENT, hash BLOB UNIQUE);"
          "INSERT INTO _ds_refused VALUES (1, x'01', x'aa', x'0f'), (2, x'02', zeroblob(32), x'0e'),"
          "  (3, x'03', x'bb', NULL);"
          "INSERT INTO _ds_refetch (seq, hash) VALUES (7, x'04'), (8, NULL)");
  store_.reset();
  connection_.reset();
  auto again = GetParam() ? open_encrypted_ds(db_path(), test_key(1)) : open_plain_ds(db_path());
  ASSERT_TRUE(again) << again.error().text();
  connection_ = again.value();
  EXPECT_EQ(columns("_ds_refused"), kRefusedColumns);
  // hex() gives empty text for NULL and for an empty blob alike. The column check above settles
  // which one peer holds: it is NOT NULL, so no peer is an empty blob.
  EXPECT_EQ(rows("SELECT seq, hex(hash), hex(peer), hex(waits_for), wait, recheck FROM _ds_refused ORDER BY seq"),
            "1 01  0F 1 0\n2 02  0E 2 1\n3 03   0 0\n");
  // One count per peer and wait value: three refusals of no peer, with waits 0, 1 and 2, give
  // three rows of 1.
  EXPECT_EQ(rows("SELECT hex(peer), wait, rows FROM _ds_refusal_counts ORDER BY wait"), " 0 1\n 1 1\n 2 1\n");
  // The sequence numbers 7 and 8 must survive, and so must the entry whose hash is NULL.
  EXPECT_EQ(rows("SELECT seq, hex(hash), hex(peer) FROM _ds_refetch ORDER BY seq"), "7 04 \n8  \n");
  // An old table renamed aside under such a name while its rows are copied would show up here if
  // it were left behind.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%_second'"), 0);
}

// A file of an earlier form keeps its marks of roots to render again: with
// no payer they are charged to no one; with no credit they owe nothing;
// with no room held they hold none.
TEST_P(SchemaTest, MarksOfAnEarlierFormAreKept) {
  struct Form {
    const char* name;
    const char* table;
    const char* marks;
    const char* kept;
  };
  // Each kept string lists root, payer, freed, prepaid_by, prepaid, held_by and held. The last
  // form has the first five, so "01 AA 5 BB 7" comes through as it was, followed by an empty
  // held_by and a held of 0.
  const Form forms[] = {
      {"without payers", "CREATE TABLE _ds_render_stale (root BLOB PRIMARY KEY)",
       "INSERT INTO _ds_render_stale (root) VALUES (x'01')", "01  0  0  0\n"},
      {"without credits", "CREATE TABLE _ds_render_stale (root BLOB PRIMARY KEY, payer BLOB)",
       "INSERT INTO _ds_render_stale (root, payer) VALUES (x'01', x'aa')", "01 AA 0  0  0\n"},
      {"without room held",
       "CREATE TABLE _ds_render_stale (root BLOB PRIMARY KEY, payer BLOB, freed INTEGER NOT NULL DEFAULT 0, "
       "prepaid_by BLOB, prepaid INTEGER NOT NULL DEFAULT 0)",
       "INSERT INTO _ds_render_stale VALUES (x'01', x'aa', 5, x'bb', 7)", "01 AA 5 BB 7  0\n"},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    // All forms use the same file in turn, so each round first drops the table that the previous
    // open brought to its present form.
    raw_sql(std::string("DROP TABLE _ds_render_stale;") + form.table + ";" + form.marks);
    store_.reset();
    connection_.reset();
    auto again = GetParam() ? open_encrypted_ds(db_path(), test_key(1)) : open_plain_ds(db_path());
    ASSERT_TRUE(again) << again.error().text();
    connection_ = again.value();
    EXPECT_EQ(columns("_ds_render_stale"), kRenderStaleColumns);
    EXPECT_EQ(rows("SELECT hex(root), hex(payer), freed, hex(prepaid_by), prepaid, hex(held_by), held "
                   "FROM _ds_render_stale"),
              form.kept);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, SchemaTest, ::testing::Bool(), param_name);

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The whole file is read in binary mode, so two results compare byte for byte. A file that
  // cannot be read gives an empty string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(KeyedOpenTest, RefusesAFileTheKeyDoesNotOpenAndLeavesItUnchanged) {
  // This test has no fixture to prepare the cipher, so it is installed before the first keyed
  // open.
  ASSERT_EQ(keyslots::install_database_cipher(), SQLITE_OK);
  TempDir dir;
  const auto keyed = dir.path() / "keyed.db";
  const auto plain = dir.path() / "plain.db";
  {
    // Both results end with this block, before the files' bytes are read.
    auto a = open_encrypted_ds(keyed, test_key(1));
    ASSERT_TRUE(a) << a.error().text();
    auto b = open_plain_ds(plain);
    ASSERT_TRUE(b) << b.error().text();
  }
  // The encrypted file never shows the SQLite header on disk.
  EXPECT_NE(file_bytes(keyed).substr(0, 15), "SQLite format 3");
  // SQLite's header string is 16 bytes long with its closing zero byte; the 15 compared here leave
  // that byte out.
  EXPECT_EQ(file_bytes(plain).substr(0, 15), "SQLite format 3");

  // Two different mismatches: a file encrypted under another key, and a file that is not encrypted
  // at all. Both must give the same code and message.
  for (const auto& path : {keyed, plain}) {
    const std::string before = file_bytes(path);
    auto refused = open_encrypted_ds(path, test_key(2));
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().code, SQLITE_NOTADB);
    EXPECT_EQ(refused.error().text(), kUnreadableKeyMessage);
    EXPECT_EQ(file_bytes(path), before);
  }
  // After the refused attempt the right key must still open the file.
  EXPECT_TRUE(open_encrypted_ds(keyed, test_key(1)));
}

TEST(KeyedOpenTest, UnopenablePathIsADatabaseError) {
  // SQLite creates a missing file but not a missing directory, so this open fails before there is
  // any database to read.
  auto r = open_plain_ds("/nonexistent-dir-velk/ds.db");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, SQLITE_CANTOPEN);
}

}  // namespace
}  // namespace velk::document::sqlite::testing
