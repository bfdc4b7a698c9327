// Small helpers shared by the shim's tests: a scratch directory, keyed
// connections and the raw bytes of the files on disk.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velk::dbcrypt::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

// Opens `path` read-write (created when missing) through `vfs` (null: the
// default, which is the shim once installed).
Db open_db(const std::string& path, const char* vfs = nullptr);
// "PRAGMA key = \"x'...'\"" for a key whose bytes are seed, seed+1, ...
std::string key_pragma(std::uint8_t seed);
// Opens and keys; runs no other statement.
Db open_keyed(const std::string& path, std::uint8_t seed);

// sqlite3_exec's result code; the message goes to `error` when given.
int exec(sqlite3* db, const std::string& sql, std::string* error = nullptr);
// The first column of the first row as text ("" for none / NULL), or the
// error message prefixed "error: ".
std::string scalar(sqlite3* db, const std::string& sql);

std::vector<std::uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);

// Runs `sql` on the keyed database in a child that then waits with its
// transaction or WAL still open, and kills it with SIGKILL once the statement
// has run. False when the child could not be started or never got that far.
bool kill_after(const std::string& path, std::uint8_t key_seed, const std::string& sql);
bool contains(const std::vector<std::uint8_t>& bytes, std::string_view needle);

}  // namespace velk::dbcrypt::testing
