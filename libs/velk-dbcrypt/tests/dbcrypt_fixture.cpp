#include "dbcrypt_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "velk/dbcrypt/dbcrypt.h"
#include "velk/keyslots/cipher_provider.h"

namespace velk::dbcrypt::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "dbcrypt-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Db open_db(const std::string& path, const char* vfs) {
  EXPECT_EQ(install(keyslots::cipher_provider_setup), SQLITE_OK);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                     SQLITE_OPEN_NOMUTEX,
                                 vfs);
  EXPECT_EQ(rc, SQLITE_OK) << (db != nullptr ? sqlite3_errmsg(db) : "no memory");
  return Db(db);
}

std::string key_pragma(std::uint8_t seed) {
  std::string hex;
  char two[3];
  for (int i = 0; i < 32; ++i) {
    // The cast wraps past 255, which keeps each byte at two digits: seed 11 gives 0b to 2a, and
    // seed 250 gives fa to ff, then 00 onwards.
    std::snprintf(two, sizeof two, "%02x", static_cast<std::uint8_t>(seed + i));
    hex += two;
  }
  return "PRAGMA key = \"x'" + hex + "'\";";
}

Db open_keyed(const std::string& path, std::uint8_t seed) {
  Db db = open_db(path);
  std::string error;
  EXPECT_EQ(exec(db.get(), key_pragma(seed), &error), SQLITE_OK) << error;
  return db;
}

int exec(sqlite3* db, const std::string& sql, std::string* error) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  if (error != nullptr) *error = message != nullptr ? message : "";
  sqlite3_free(message);
  return rc;
}

std::string scalar(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return std::string("error: ") + sqlite3_errmsg(db);
  }
  std::string out;
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt, 0);
    if (text != nullptr) out = reinterpret_cast<const char*>(text);
  } else if (rc != SQLITE_DONE) {
    out = std::string("error: ") + sqlite3_errmsg(db);
  }
  // Finalizing ends the life of the column text, so it was copied into out above.
  sqlite3_finalize(stmt);
  return out;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool contains(const std::vector<std::uint8_t>& bytes, std::string_view needle) {
  return std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end();
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool kill_after(const std::string& path, std::uint8_t key_seed, const std::string& sql) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    // Opened after the fork, since an SQLite connection must not be carried into a child process.
    Db db = open_keyed(path, key_seed);
    if (exec(db.get(), sql) != SQLITE_OK) _exit(2);
    char done = 1;
    if (write(fds[1], &done, 1) != 1) _exit(3);
    // Holds the connection open until the kill, so no close can roll back or checkpoint.
    pause();
    _exit(4);
  }
  // With the parent's write end closed, a child that exits early makes the read return 0 instead
  // of blocking forever.
  close(fds[1]);
  char done = 0;
  const bool reached = read(fds[0], &done, 1) == 1;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(fds[0]);
  return reached;
}

}  // namespace velk::dbcrypt::testing
