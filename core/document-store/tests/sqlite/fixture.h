// A fresh ds.db per test, encrypted or plain, with helpers to build records
// and to write rows past the persistence layer.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "velk/dbcrypt/dbcrypt.h"
#include "velk/document/sqlite/sqlite_persistence.h"
#include "velk/keyslots/cipher_provider.h"

namespace velk::document::sqlite::testing {

// Supplies the values and the open database that the suites here work on. The free functions turn
// small numbers into hashes, byte strings, CBOR values and documents, so a test can name a row by
// one byte. DsTest opens ds.db in its own temporary directory and hands that one connection to a
// SqlitePersistence. raw_sql and scalar run on the same connection, so they see what store() wrote
// and can change it underneath.
inline Hash hash_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> b{};
  b.fill(n);
  return Hash(b);
}

inline Bytes bytes_of(std::size_t len, std::uint8_t fill) { return Bytes(len, fill); }

inline cbor::Value text(std::string s) { return cbor::Value::text(std::move(s)); }
inline cbor::Value bytes(Bytes b) { return cbor::Value::bytes(std::move(b)); }
inline cbor::Value integer(std::int64_t v) { return cbor::Value::integer(v); }

// Entries keep the order they are written in, with no sorting and no check for duplicate keys
// here.
inline Document doc(std::initializer_list<std::pair<const char*, cbor::Value>> entries) {
  cbor::Map m;
  for (const auto& [k, v] : entries) m.emplace_back(cbor::Value::text(k), v);
  return Document::from_value(cbor::Value::map(std::move(m))).value();
}

// Deterministic, so the same seed reopens the same file: seed 1 gives 1, 8, 15 and so on, wrapping
// modulo 256.
inline DatabaseKey test_key(std::uint8_t seed) {
  DatabaseKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i * 7);
  return key;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-ds-XXXXXX").string();
    // mkdtemp fills in the X's in place, so it needs a writable buffer. On failure path_ stays
    // empty, which SetUp checks.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // With an error_code a failed removal is ignored instead of thrown out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Parameter: true opens ds.db encrypted with a key, false as a plain file.
class DsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Must come before the open below, as an encrypted ds.db needs the cipher. A fatal failure
    // here makes gtest skip the test body.
    ASSERT_EQ(keyslots::install_database_cipher(), SQLITE_OK);
    ASSERT_FALSE(dir_.path().empty());
    auto opened = GetParam() ? open_encrypted_ds(db_path(), test_key(1)) : open_plain_ds(db_path());
    ASSERT_TRUE(opened) << opened.error().text();
    connection_ = opened.value();
    store_ = std::make_unique<SqlitePersistence>(connection_);
  }

  std::filesystem::path db_path() const { return dir_.path() / "ds.db"; }
  SqlitePersistence& store() { return *store_; }

  // Runs SQL on the connection directly, to plant rows the layer would
  // never write.
  void raw_sql(const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(connection_->db(), sql.c_str(), nullptr, nullptr, &message);
    const std::string text = message ? message : "";
    // Freed before the assertion, which returns from the function when it fails.
    sqlite3_free(message);
    ASSERT_EQ(rc, SQLITE_OK) << text;
  }

  std::int64_t scalar(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(connection_->db(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    // Stays -1 when the query gives no row, so a count of 0 can be told from no result.
    std::int64_t out = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW) out = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return out;
  }

  // Members are destroyed in reverse order: the store and this connection handle go before the
  // directory is removed.
  TempDir dir_;
  SharedConnection connection_;
  std::unique_ptr<SqlitePersistence> store_;
};

inline std::string param_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Encrypted" : "Plain";
}

// SQL literal of n bytes of `fill`: X'0101...'.
inline std::string blob_literal(std::size_t n, std::uint8_t fill) {
  static const char* digits = "0123456789abcdef";
  std::string out = "X'";
  for (std::size_t i = 0; i < n; ++i) {
    // High nibble first: a fill of 0x4a adds "4a".
    out += digits[fill >> 4];
    out += digits[fill & 15];
  }
  return out + "'";
}

template <typename T>
std::string error_text(const PersistenceResult<T>& r) {
  return r ? std::string("(ok)") : r.error().display();
}

}  // namespace velk::document::sqlite::testing
