// sqlcipher_export: the copy opens in the stock sqlite3 program with the
// same schema and rows; a failed copy leaves the target untouched.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>

#include "dbcrypt_fixture.h"

namespace velk::dbcrypt::testing {
namespace {

// Runs the stock command-line shell (its own SQLite, without the shim).
std::string sqlite3_cli(const std::string& path, const std::string& sql) {
  // The shell sees the SQL inside double quotes, so it must contain no double quotes, backticks or
  // $name. The JSON path '$._type' passes, as a dollar followed by a dot is not expanded. Error
  // output is merged in, so a failing command shows up as a mismatch.
  const std::string command = "sqlite3 -batch '" + path + "' \"" + sql + "\" 2>&1";
  // unique_ptr skips pclose when popen returned null, and the loop below then ends at once with an
  // empty result.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 4096> buf;
  std::size_t n;
  while (pipe && (n = fread(buf.data(), 1, buf.size(), pipe.get())) > 0) out.append(buf.data(), n);
  return out;
}

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = open_keyed(dir_.file("enc.db"), 21);
    // Each object is a different case for a copy: an index on an expression, an AUTOINCREMENT
    // counter, a stored generated column that cannot be inserted into, a table without rowids, a
    // view, and a trigger that would add log rows if it fired again.
    ASSERT_EQ(exec(db_.get(),
                   "CREATE TABLE docs(hash BLOB PRIMARY KEY, doc TEXT NOT NULL, n INTEGER);"
                   "CREATE INDEX docs_type ON docs(json_extract(doc, '$._type'));"
                   "CREATE TABLE seq(id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT,"
                   "  twice TEXT GENERATED ALWAYS AS (v || v) STORED);"
                   "CREATE TABLE log(v TEXT);"
                   "CREATE TABLE wr(k TEXT PRIMARY KEY, v) WITHOUT ROWID;"
                   "CREATE VIEW doc_types AS SELECT json_extract(doc, '$._type') AS t FROM docs;"
                   "CREATE TRIGGER seq_log AFTER INSERT ON seq BEGIN INSERT INTO log VALUES(new.v); END;"
                   "PRAGMA user_version = 7;"),
              SQLITE_OK);
    // Inserting three rows and deleting 'c' leaves the highest id at 2 but the AUTOINCREMENT
    // counter at 3, so a counter rebuilt from the rows would be caught. The trigger has written
    // three log rows, which the delete does not touch.
    ASSERT_EQ(exec(db_.get(),
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)"
                   "INSERT INTO docs SELECT randomblob(32), json_object('_type', 'note' || (i % 3), 'i', i), i FROM n;"
                   "INSERT INTO seq(v) VALUES('a'), ('b'), ('c'); DELETE FROM seq WHERE v = 'c';"
                   "INSERT INTO wr VALUES('x', 1), ('y', 2);"),
              SQLITE_OK);
  }

  // Declared before db_, so the connection closes before the directory is removed.
  TempDir dir_;
  Db db_;
  std::string plain_ = dir_.file("plain.db");
};

TEST_F(ExportTest, StockSqliteReadsTheSameRows) {
  ASSERT_EQ(exec(db_.get(), "ATTACH DATABASE '" + plain_ + "' AS plaintext KEY ''"), SQLITE_OK);
  std::string error;
  ASSERT_EQ(exec(db_.get(), "SELECT sqlcipher_export('plaintext')", &error), SQLITE_OK) << error;
  // Releases the plain file before another process opens it.
  ASSERT_EQ(exec(db_.get(), "DETACH DATABASE plaintext"), SQLITE_OK);

  // Each query runs on both sides, with the encrypted source giving the expected value. Fixed
  // texts would not do, as the hashes are random.
  const char* kChecks[] = {
      "SELECT count(*) || sum(n) || hex(min(hash)) || group_concat(DISTINCT json_extract(doc, '$._type')) FROM docs",
      "SELECT group_concat(id || v || twice) FROM seq",
      "SELECT seq FROM sqlite_sequence WHERE name = 'seq'",
      "SELECT group_concat(v) FROM log",
      "SELECT group_concat(k || v) FROM wr",
      "SELECT count(*) FROM doc_types WHERE t = 'note1'",
      "SELECT group_concat(type || ':' || name) FROM (SELECT * FROM sqlite_schema ORDER BY name)",
      "PRAGMA user_version",
  };
  for (const char* sql : kChecks) {
    // The shell ends a row with a newline, which scalar() does not add.
    EXPECT_EQ(sqlite3_cli(plain_, sql), scalar(db_.get(), sql) + "\n") << sql;
  }
  EXPECT_EQ(sqlite3_cli(plain_, "PRAGMA integrity_check"), "ok\n");
  // The trigger came across and works, but did not fire during the copy
  // (the three rows of log plus the one of this insert).
  EXPECT_EQ(sqlite3_cli(plain_, "INSERT INTO seq(v) VALUES('d'); SELECT count(*) FROM log"), "4\n");
}

TEST_F(ExportTest, RefusesBadTargetsAndRollsBackAFailedCopy) {
  std::string error;
  EXPECT_EQ(exec(db_.get(), "SELECT sqlcipher_export('nowhere')", &error), SQLITE_ERROR);
  EXPECT_EQ(error, "sqlcipher_export: target must be an attached database");
  EXPECT_EQ(exec(db_.get(), "SELECT sqlcipher_export('main')", &error), SQLITE_ERROR);

  // A target that already has one of the tables: the copy stops there and
  // takes back what it did.
  ASSERT_EQ(exec(db_.get(), "ATTACH DATABASE '" + plain_ + "' AS plaintext KEY ''"), SQLITE_OK);
  ASSERT_EQ(exec(db_.get(), "CREATE TABLE plaintext.log(x)"), SQLITE_OK);
  EXPECT_EQ(exec(db_.get(), "SELECT sqlcipher_export('plaintext')", &error), SQLITE_ERROR);
  EXPECT_EQ(error, "table log already exists");
  // Only the table created above remains, so nothing from the failed copy is left in the target.
  EXPECT_EQ(scalar(db_.get(), "SELECT group_concat(name) FROM plaintext.sqlite_schema"), "log");
  EXPECT_EQ(scalar(db_.get(), "SELECT count(*) FROM docs"), "500");
  // SQLite refuses to detach a database with an open transaction, so success here also shows that
  // the failed copy left none behind.
  EXPECT_EQ(exec(db_.get(), "DETACH DATABASE plaintext"), SQLITE_OK);
}

TEST_F(ExportTest, VirtualTablesAreRefused) {
  // fts5 also creates ordinary tables to store its index, so the source now holds more than the
  // one new name.
  ASSERT_EQ(exec(db_.get(), "CREATE VIRTUAL TABLE ft USING fts5(body)"), SQLITE_OK);
  ASSERT_EQ(exec(db_.get(), "ATTACH DATABASE '" + plain_ + "' AS plaintext KEY ''"), SQLITE_OK);
  std::string error;
  EXPECT_EQ(exec(db_.get(), "SELECT sqlcipher_export('plaintext')", &error), SQLITE_ERROR);
  EXPECT_EQ(error, "sqlcipher_export: virtual tables are not supported (ft)");
  // The count is zero although the source has ordinary tables as well: the refusal leaves no
  // partial copy.
  EXPECT_EQ(scalar(db_.get(), "SELECT count(*) FROM plaintext.sqlite_schema"), "0");
}

}  // namespace
}  // namespace velk::dbcrypt::testing
