// apply_cipher_key over the encrypted engine: new, reopened, refused and
// engine-less connections.
#include "velk/document/db_key.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "velk/dbcrypt/dbcrypt.h"
#include "velk/keyslots/cipher_provider.h"

namespace velk::document {
namespace {

// Runs apply_cipher_key against a real database file and checks both the returned error and the
// bytes left on disk. The fixture installs the cipher first, then gives the test a temporary
// directory with one database path. A typical test writes through one connection, lets the end of
// a scope close it, and opens the same path again to see whether a key is accepted. The last test
// builds DatabaseError values by hand and needs no file.
struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

class DbKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(keyslots::install_database_cipher(), SQLITE_OK);
    std::string pattern = (std::filesystem::temp_directory_path() / "dbkey-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "ds.db").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A null vfs selects SQLite's default one. The check is EXPECT rather than ASSERT because this
  // function returns a value, and the handle is wrapped even after a failed open, since SQLite may
  // still have allocated it.
  Db open(const char* vfs = nullptr) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &db,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                  SQLITE_OPEN_NOMUTEX,
                              vfs),
              SQLITE_OK);
    return Db(db);
  }

  std::vector<char> file_bytes() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Consecutive byte values from first, wrapping at 256: key(1) is 1, 2, 3 and so on. Two
  // different starts give keys that differ in every byte.
  static DatabaseKey key(std::uint8_t first) {
    DatabaseKey k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
    return k;
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(DbKeyTest, NewFilePassesAndReopensWithTheSameKey) {
  {
    Db db = open();
    auto keyed = apply_cipher_key(db.get(), key(1));
    ASSERT_TRUE(keyed) << keyed.error().text();
    ASSERT_EQ(sqlite3_exec(db.get(), "CREATE TABLE t(x); INSERT INTO t VALUES('secret-row');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  // The scope above has closed the connection, so this reads the finished file.
  const auto bytes = file_bytes();
  EXPECT_EQ(std::search(bytes.begin(), bytes.end(), std::begin("secret-row"), std::end("secret-row") - 1),
            bytes.end());
  Db db = open();
  EXPECT_TRUE(apply_cipher_key(db.get(), key(1)));
}

TEST_F(DbKeyTest, AnotherKeyOrAPlainFileIsRefusedAndLeftUntouched) {
  struct Case {
    const char* what;
    bool create_keyed;
  };
  for (const Case c : {Case{"other key", true}, Case{"plain file", false}}) {
    std::filesystem::remove(path_);
    {
      Db db = open();
      if (c.create_keyed) {
        ASSERT_TRUE(apply_cipher_key(db.get(), key(1)));
      }
      // The table puts pages into the file. The test above shows that a new file takes a key, so a
      // refusal needs content to fail on.
      ASSERT_EQ(sqlite3_exec(db.get(), "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    const auto before = file_bytes();
    Db db = open();
    auto refused = apply_cipher_key(db.get(), key(2));
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().code, SQLITE_NOTADB) << c.what;
    EXPECT_EQ(refused.error().extended_code, SQLITE_NOTADB) << c.what;
    EXPECT_EQ(refused.error().text(), kUnreadableKeyMessage) << c.what;
    // Closing before the second read brings anything the close itself writes into the comparison.
    db.reset();
    EXPECT_EQ(file_bytes(), before) << c.what;
  }
}

TEST_F(DbKeyTest, EngineWithoutTheCipherGivesTheNoCipherError) {
  // The stock VFS stands for an SQLite without the encryption layer: it
  // ignores the key pragma and has no cipher_version.
  {
    // Created without a key, so the stock VFS can read the file. The error must therefore come
    // from the missing cipher and not from unreadable pages.
    Db plain = open();
    ASSERT_EQ(sqlite3_exec(plain.get(), "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  Db db = open("unix");
  auto result = apply_cipher_key(db.get(), key(3));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            (DatabaseError{SQLITE_MISUSE, kNoCipherExtendedCode, std::string(kNoCipherMessage)}));
  EXPECT_EQ(result.error().text(), kNoCipherMessage);
}

TEST_F(DbKeyTest, EveryByteValueReachesTheEngineAsTwoHexDigits) {
  // Keys built by apply_cipher_key open with the raw key statement written
  // out by hand; eight keys cover the byte values 0x00 to 0xff.
  for (int first = 0; first < 256; first += 32) {
    // The last round's file is encrypted with another key and would be refused.
    std::filesystem::remove(path_);
    const DatabaseKey k = key(static_cast<std::uint8_t>(first));
    {
      Db db = open();
      ASSERT_TRUE(apply_cipher_key(db.get(), k));
      ASSERT_EQ(sqlite3_exec(db.get(), "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    std::string hex;
    for (std::uint8_t b : k) {
      // Zero padding matters: 5 must become "05", or the digits after it would shift. The third
      // char holds the terminator.
      char two[3];
      std::snprintf(two, sizeof two, "%02x", b);
      hex += two;
    }
    Db db = open();
    const std::string statement = "PRAGMA key = \"x'" + hex + "'\"; SELECT count(*) FROM t;";
    EXPECT_EQ(sqlite3_exec(db.get(), statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << first;
  }
}

// Without a message of its own, the failure names its extended code and the
// engine's text for it.
TEST(DatabaseErrorTest, TextIsTheMessageOrTheCodeAndItsDescription) {
  EXPECT_EQ((DatabaseError{SQLITE_BUSY, SQLITE_BUSY, std::string("held")}).text(), "held");
  EXPECT_EQ((DatabaseError{SQLITE_BUSY, SQLITE_BUSY, std::nullopt}).text(),
            "Error code 5: database is locked");
  // The extended code is the one printed: SQLITE_IOERR is 10, and the read variant adds 1 in the
  // next byte, 256 + 10 = 266.
  EXPECT_EQ((DatabaseError{SQLITE_IOERR, SQLITE_IOERR_READ, std::nullopt}).text(),
            "Error code 266: disk I/O error");
  EXPECT_EQ((DatabaseError{0xfe, 0xfe, std::nullopt}).text(), "Error code 254: Unknown errod code");
}

}  // namespace
}  // namespace velk::document
