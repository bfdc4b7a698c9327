// The shim end to end: keyed databases in both journal modes, what lands on
// disk, and how a wrong key or a plain file is refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "dbcrypt_fixture.h"
#include "provider.h"

namespace velk::dbcrypt::testing {
namespace {

// Looked for in the raw bytes of the files, where a page written in the clear would show it.
constexpr std::string_view kMarker = "PLAINTEXT-MARKER-";

// Fills `t` with rows whose text carries the marker, spread over many pages.
void fill(sqlite3* db, int from, int count) {
  // IF NOT EXISTS lets a test call this again with the next id range. A failed ASSERT returns only
  // from this function, and the calling test goes on.
  ASSERT_EQ(exec(db, "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, body TEXT)"), SQLITE_OK);
  ASSERT_EQ(exec(db, "BEGIN"), SQLITE_OK);
  for (int i = from; i < from + count; ++i) {
    // The printf repeats q 200 times, so the body for id 7 is 17 + 1 + 200 = 218 characters. 300
    // rows from id 0 hold 65890 characters, about 16 pages of 4096 bytes, which clears the
    // ten-page minimum checked below.
    ASSERT_EQ(exec(db, "INSERT INTO t VALUES(" + std::to_string(i) + ", '" + std::string(kMarker) +
                           std::to_string(i) + "' || zeroblob(0) || printf('%.200c', 'q'))"),
              SQLITE_OK);
  }
  ASSERT_EQ(exec(db, "COMMIT"), SQLITE_OK);
}

struct Mode {
  const char* journal_mode;
  const char* side_file;  // where uncommitted or uncheckpointed pages go
};

class EncryptedDbTest : public ::testing::TestWithParam<Mode> {
 protected:
  // Declared before path_, which is built from it. Connections local to a test close before the
  // fixture removes the directory.
  TempDir dir_;
  std::string path_ = dir_.file("enc.db");
};

TEST_P(EncryptedDbTest, ReopensWithTheKeyAndNothingReadableReachesTheDisk) {
  const Mode mode = GetParam();
  {
    Db db = open_keyed(path_, 1);
    EXPECT_EQ(scalar(db.get(), std::string("PRAGMA journal_mode = ") + mode.journal_mode),
              mode.journal_mode);
    fill(db.get(), 0, 300);
    // Keep a journal or WAL on disk to look into: a WAL without checkpoint,
    // or an open transaction whose journal holds the old page images.
    if (std::string(mode.journal_mode) == "wal") {
      ASSERT_EQ(exec(db.get(), "PRAGMA wal_autocheckpoint = 0"), SQLITE_OK);
      fill(db.get(), 300, 300);
    } else {
      // upper() changes only the q's, as the marker is already in capitals. Old and new page
      // images both carry it, so the search below is meaningful for either.
      ASSERT_EQ(exec(db.get(), "BEGIN; UPDATE t SET body = upper(body);"), SQLITE_OK);
    }
    const auto side = read_file(path_ + mode.side_file);
    // Guards the searches that follow: an empty or tiny side file would pass them without proving
    // anything.
    ASSERT_GT(side.size(), 4096u * 10);
    EXPECT_FALSE(contains(side, kMarker));
    EXPECT_FALSE(contains(side, "SQLite format 3"));
    EXPECT_FALSE(contains(side, "CREATE TABLE"));
    if (std::string(mode.journal_mode) != "wal") {
      ASSERT_EQ(exec(db.get(), "ROLLBACK"), SQLITE_OK);
    }
  }
  const auto main = read_file(path_);
  ASSERT_GT(main.size(), 4096u * 10);
  // A plain database starts with these 15 characters and a zero byte, which is left out of the
  // comparison.
  EXPECT_NE(std::string(main.begin(), main.begin() + 15), "SQLite format 3");
  EXPECT_FALSE(contains(main, kMarker));
  EXPECT_FALSE(contains(main, "CREATE TABLE"));

  Db db = open_keyed(path_, 1);
  // WAL mode ran fill() twice, for ids 0 to 299 and 300 to 599. The other mode only updated its
  // 300 rows and rolled that back.
  const int rows = std::string(GetParam().journal_mode) == "wal" ? 600 : 300;
  EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM t"), std::to_string(rows));
  // Takes 18 characters, the marker and the digit 7, and leaves out the padding.
  EXPECT_EQ(scalar(db.get(), "SELECT body FROM t WHERE id = 7").substr(0, kMarker.size() + 1),
            std::string(kMarker) + "7");
  EXPECT_EQ(scalar(db.get(), "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar(db.get(), "PRAGMA journal_mode"), mode.journal_mode);
}

TEST_P(EncryptedDbTest, WrongKeyIsNotADatabaseAndLeavesTheFileAsItWas) {
  {
    Db db = open_keyed(path_, 1);
    ASSERT_EQ(exec(db.get(), std::string("PRAGMA journal_mode = ") + GetParam().journal_mode), SQLITE_OK);
    fill(db.get(), 0, 50);
  }
  // Read after the writer closed, so in WAL mode the clean close has already checkpointed its
  // pages into this file.
  const auto before = read_file(path_);
  // Keying with the wrong key still succeeds, as open_keyed() expects. The refusal comes with the
  // first statement that has to read page 1.
  Db db = open_keyed(path_, 2);
  std::string error;
  EXPECT_EQ(exec(db.get(), "SELECT count(*) FROM sqlite_master", &error), SQLITE_NOTADB);
  EXPECT_EQ(error, "file is not a database");
  // Writing is refused as well, before anything reaches the file.
  EXPECT_EQ(exec(db.get(), "CREATE TABLE x(a)"), SQLITE_NOTADB);
  // Closes first, so that anything written during the close would show in the comparison.
  db.reset();
  EXPECT_EQ(read_file(path_), before);
  EXPECT_FALSE(std::filesystem::exists(path_ + "-journal"));
  EXPECT_EQ(scalar(open_keyed(path_, 1).get(), "SELECT count(*) FROM t"), "50");
}

INSTANTIATE_TEST_SUITE_P(JournalModes, EncryptedDbTest,
                         ::testing::Values(Mode{"delete", "-journal"}, Mode{"wal", "-wal"}),
                         [](const auto& info) { return std::string(info.param.journal_mode); });

class KeyCheckTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_.file("x.db");
};

TEST_F(KeyCheckTest, PlainFileOpenedWithAKeyIsRefusedUnchanged) {
  {
    // No key is given, so the shim writes an ordinary database, as the header check below
    // confirms.
    Db db = open_db(path_);
    fill(db.get(), 0, 20);
  }
  const auto before = read_file(path_);
  ASSERT_EQ(std::string(before.begin(), before.begin() + 15), "SQLite format 3");
  Db db = open_keyed(path_, 9);
  std::string error;
  EXPECT_EQ(exec(db.get(), "SELECT count(*) FROM sqlite_master", &error), SQLITE_NOTADB);
  EXPECT_EQ(error, "file is not a database");
  db.reset();
  EXPECT_EQ(read_file(path_), before);
}

TEST_F(KeyCheckTest, EncryptedFileWithoutKeyIsRefusedAndItsWalKept) {
  {
    Db db = open_keyed(path_, 3);
    ASSERT_EQ(exec(db.get(), "PRAGMA journal_mode = WAL"), SQLITE_OK);
    // Keep the log on close, so the next opener finds frames to recover.
    int persist = 1;
    ASSERT_EQ(sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist), SQLITE_OK);
    fill(db.get(), 0, 40);
  }
  const auto wal_before = read_file(path_ + "-wal");
  ASSERT_GT(wal_before.size(), 4096u);
  // The first opener gives no key and the second a wrong one. Each is closed before the log is
  // compared, because a last close may checkpoint or remove it.
  for (int opener = 0; opener < 2; ++opener) {
    Db db = opener == 0 ? open_db(path_) : open_keyed(path_, 4);
    EXPECT_EQ(exec(db.get(), "SELECT count(*) FROM sqlite_master"), SQLITE_NOTADB) << opener;
    db.reset();
    EXPECT_EQ(read_file(path_ + "-wal"), wal_before) << opener;
  }
  EXPECT_EQ(scalar(open_keyed(path_, 3).get(), "SELECT count(*) FROM t"), "40");
}

TEST_F(KeyCheckTest, NewEmptyFilePassesAndOnlyRawKeysAreTaken) {
  Db db = open_keyed(path_, 5);
  // A new file has no page 1 to authenticate, so any well-formed key is accepted and the schema is
  // empty.
  EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM sqlite_master"), "0");
  std::string error;
  EXPECT_EQ(exec(db.get(), "PRAGMA key = 'a passphrase'", &error), SQLITE_ERROR);
  EXPECT_EQ(error, "PRAGMA key takes a raw 32-byte key: x'<64 hex digits>'");
  EXPECT_EQ(exec(db.get(), "PRAGMA key = \"x'00'\"", &error), SQLITE_ERROR);
  // The length is right at 64 characters, but the last is not a hex digit. The case above has
  // valid digits and only one byte.
  EXPECT_EQ(exec(db.get(), "PRAGMA key = \"x'" + std::string(63, 'a') + "g'\"", &error), SQLITE_ERROR);
  // The page layout is fixed for encrypted files.
  EXPECT_EQ(exec(db.get(), "PRAGMA page_size = 1024", &error), SQLITE_ERROR);
  EXPECT_EQ(exec(db.get(), "PRAGMA page_size = 4096"), SQLITE_OK);
}

TEST_F(KeyCheckTest, TwoConnectionsShareOneEncryptedFile) {
  // The reader is keyed before the file exists, so it learns the salt that
  // the writer chose only when it reads page 1.
  Db reader = open_keyed(path_, 6);
  Db writer = open_keyed(path_, 6);
  fill(writer.get(), 0, 100);
  // The reader's earlier view has to be refreshed after each commit by the writer: first 100 rows,
  // then 200.
  EXPECT_EQ(scalar(reader.get(), "SELECT count(*) FROM t"), "100");
  fill(writer.get(), 100, 100);
  EXPECT_EQ(scalar(reader.get(), "SELECT count(*) FROM t"), "200");
  // Now the roles swap. Ids 0 to 49 go, so the other connection must see 50 as the lowest.
  ASSERT_EQ(exec(reader.get(), "DELETE FROM t WHERE id < 50"), SQLITE_OK);
  EXPECT_EQ(scalar(writer.get(), "SELECT min(id) FROM t"), "50");
}

TEST_F(KeyCheckTest, TemporaryTablesAndLargeSortsWork) {
  Db db = open_keyed(path_, 7);
  fill(db.get(), 0, 10);
  ASSERT_EQ(exec(db.get(), "PRAGMA cache_size = 10"), SQLITE_OK);
  ASSERT_EQ(exec(db.get(),
                 "CREATE TEMP TABLE big AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                 "FROM n WHERE i < 20000) SELECT i, randomblob(200) AS b FROM n"),
            SQLITE_OK);
  // No index covers b, so all 20000 rows, about 4 MB of random blobs, pass through SQLite's
  // sorter.
  EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM (SELECT i FROM big ORDER BY b)"), "20000");
  // i % 10 is between 0 and 9 and t holds exactly those ids, so each i joins one row and the sum
  // is 20000 * 20001 / 2 = 200010000.
  EXPECT_EQ(scalar(db.get(), "SELECT sum(i) FROM big JOIN t ON t.id = big.i % 10"), "200010000");
}

TEST_F(KeyCheckTest, VacuumKeepsTheFileEncrypted) {
  {
    Db db = open_keyed(path_, 10);
    fill(db.get(), 0, 200);
    // Of ids 0 to 199 the 100 odd ones stay. VACUUM then rebuilds the database in a temporary one
    // and copies it back, so the pages read below are rewritten ones.
    ASSERT_EQ(exec(db.get(), "DELETE FROM t WHERE id % 2 = 0; VACUUM;"), SQLITE_OK);
  }
  const auto bytes = read_file(path_);
  EXPECT_FALSE(contains(bytes, kMarker));
  EXPECT_NE(std::string(bytes.begin(), bytes.begin() + 15), "SQLite format 3");
  Db db = open_keyed(path_, 10);
  EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM t"), "100");
  EXPECT_EQ(scalar(db.get(), "PRAGMA integrity_check"), "ok");
}

TEST_F(KeyCheckTest, CipherPragmasNameTheProvider) {
  Db db = open_keyed(path_, 8);
  EXPECT_FALSE(scalar(db.get(), "PRAGMA cipher_version").empty());
  // The expected texts come from the provider table itself, so the test holds for any provider.
  // The table is valid here because open_keyed() has already run install().
  const std::string name = provider().get_provider_name(nullptr);
  const std::string version = provider().get_provider_version(nullptr);
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(scalar(db.get(), "PRAGMA cipher_provider"), name);
  EXPECT_EQ(scalar(db.get(), "PRAGMA cipher_provider_version"), version);
  EXPECT_EQ(scalar(db.get(), "PRAGMA cipher_fips_status"), "0");
  EXPECT_EQ(exec(db.get(), "PRAGMA cipher_add_random = \"x'00ff10'\""), SQLITE_OK);
  EXPECT_EQ(exec(db.get(), "PRAGMA cipher_add_random = 'zz'"), SQLITE_ERROR);
}

}  // namespace
}  // namespace velk::dbcrypt::testing
