// export_plaintext: a plain, owner-only copy with the same rows; refused
// targets; a failed copy is detached and removed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "velk/dbcrypt/dbcrypt.h"
#include "velk/document/db_key.h"
#include "velk/keyslots/cipher_provider.h"

namespace velk::document {
namespace {

// Exports an encrypted database with export_plaintext and inspects both the copy and the source
// connection. The fixture opens the source, applies its key before the first statement and fills
// in one table, one index and two rows. After an export the tests ask the source connection which
// databases are attached, because a finished or failed export must leave "main" alone there. The
// copy is opened through the stock VFS, which shows that it needs no key.
struct CloseExportDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using ExportDb = std::unique_ptr<sqlite3, CloseExportDb>;

ExportDb open(const std::filesystem::path& path, const char* vfs = nullptr) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, vfs),
            SQLITE_OK);
  return ExportDb(db);
}

// Returns the first column of the first row as text. A statement that does not prepare returns
// SQLite's message instead, so a failed comparison shows the reason. No row and NULL both give an
// empty string.
std::string scalar(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return sqlite3_errmsg(db);
  std::string out;
  if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
    // Copied before sqlite3_finalize, which invalidates the pointer.
    out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  return out;
}

class PlaintextExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(keyslots::install_database_cipher(), SQLITE_OK);
    std::string pattern = (std::filesystem::temp_directory_path() / "export-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    db_ = open(dir_ / "ds.db");
    DatabaseKey key{};
    key[0] = 0x5a;
    // The key comes before any other statement, so the tables below are written encrypted.
    ASSERT_TRUE(apply_cipher_key(db_.get(), key));
    ASSERT_EQ(sqlite3_exec(db_.get(),
                           "CREATE TABLE _ds_documents(hash BLOB PRIMARY KEY, doc TEXT NOT NULL);"
                           "CREATE INDEX idx_documents_type ON _ds_documents(json_extract(doc, '$._type'));"
                           "INSERT INTO _ds_documents VALUES(x'01', '{\"_type\":\"note\"}'), "
                           "(x'02', '{\"_type\":\"task\"}');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  void TearDown() override {
    // Closes the connection before its files are deleted.
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Names of the databases on the source connection, joined by commas. A target still attached
  // would add its name after "main".
  std::string attached() { return scalar(db_.get(), "SELECT group_concat(name) FROM pragma_database_list"); }

  std::filesystem::path dir_;
  ExportDb db_;
};

TEST_F(PlaintextExportTest, CopyIsAPlainOwnerOnlyDatabaseWithTheSameRows) {
  const auto target = dir_ / "plain.db";
  auto exported = export_plaintext(db_.get(), target);
  ASSERT_TRUE(exported) << exported.error().text();
  EXPECT_EQ(attached(), "main");

  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 is read and write for the owner and nothing for group
  // or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(target, std::ios::binary);
  // The SQLite header string has 15 characters and a terminating zero, which is left out here.
  std::string magic(15, '\0');
  in.read(magic.data(), 15);
  EXPECT_EQ(magic, "SQLite format 3");

  ExportDb copy = open(target, "unix");
  // The inner ORDER BY fixes the row order and hex() makes the blob printable, so the first row
  // reads 01{"_type":"note"}.
  const char* kSql =
      "SELECT group_concat(hex(hash) || doc, ';') FROM (SELECT * FROM _ds_documents ORDER BY hash)";
  EXPECT_EQ(scalar(copy.get(), kSql), scalar(db_.get(), kSql));
  // The BLOB primary key has an automatic index whose sql is NULL; the filter leaves the index
  // made by CREATE INDEX.
  EXPECT_EQ(scalar(copy.get(), "SELECT name FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL"),
            "idx_documents_type");
}

TEST_F(PlaintextExportTest, ExistingTargetIsRefusedAndKept) {
  const auto target = dir_ / "taken.db";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // export looks at the path.
  std::ofstream(target) << "someone's file";
  auto exported = export_plaintext(db_.get(), target);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().code, SQLITE_CANTOPEN);
  EXPECT_EQ(exported.error().text(), "plaintext export refused: " + target.string() + " already exists");
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone's file");
  EXPECT_EQ(attached(), "main");
}

TEST_F(PlaintextExportTest, MissingDirectoryFailsBeforeAnythingIsAttached) {
  auto exported = export_plaintext(db_.get(), dir_ / "no-such-dir" / "plain.db");
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().code, SQLITE_CANTOPEN);
  EXPECT_EQ(attached(), "main");
}

TEST_F(PlaintextExportTest, FailedCopyIsDetachedAndRemoved) {
  // The virtual table makes sqlcipher_export fail after the target has been attached, which
  // exercises the cleanup path.
  ASSERT_EQ(sqlite3_exec(db_.get(), "CREATE VIRTUAL TABLE ft USING fts5(body)", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  const auto target = dir_ / "plain.db";
  auto exported = export_plaintext(db_.get(), target);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().text(), "sqlcipher_export: virtual tables are not supported (ft)");
  EXPECT_EQ(attached(), "main");
  // A leftover file would make a second export to this path fail as already existing.
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(PlaintextExportTest, PathBytesThatAreNotUtf8BecomeReplacementCharacters) {
  // 0xff can't occur in UTF-8 and gives one replacement character. 0xe2 0x82 begins a three-byte
  // sequence that is cut short, and gives one more for the pair. The file name on disk thus has
  // two, each encoded as EF BF BD.
  auto exported = export_plaintext(db_.get(), dir_ / "copy-\xff\xe2\x82.db");
  ASSERT_TRUE(exported) << exported.error().text();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "copy-\xEF\xBF\xBD\xEF\xBF\xBD.db"));
}

}  // namespace
}  // namespace velk::document
