// apply_cipher_key: the key statement and the two checks behind it.
#include <string.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "velk/document/db_key.h"

namespace velk::document {
namespace {

// Text that holds key material: zeroed over its whole size on every path.
template <std::size_t N>
struct WipedText {
  std::array<char, N> chars{};
  ~WipedText() { explicit_bzero(chars.data(), chars.size()); }
};

constexpr char kKeyPrefix[] = "PRAGMA key = \"x'";
constexpr char kKeySuffix[] = "'\";";
constexpr std::size_t kHexSize = 64;

void to_hex(const DatabaseKey& key, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < key.size(); ++i) {
    out[2 * i] = kDigits[key[i] >> 4];
    out[2 * i + 1] = kDigits[key[i] & 0x0f];
  }
}

// Runs `sql` and gives the first column of its first row as text: absent
// when there is no row or the value is NULL.
Result<std::optional<std::string>, DatabaseError> first_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    return err(last_database_error(db));
  }
  std::optional<std::string> value;
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    if (const auto* text = sqlite3_column_text(stmt, 0)) value = reinterpret_cast<const char*>(text);
  } else if (rc != SQLITE_DONE) {
    DatabaseError error = last_database_error(db);
    sqlite3_finalize(stmt);
    return err(std::move(error));
  }
  sqlite3_finalize(stmt);
  return value;
}

Result<void, DatabaseError> run_key_statement(sqlite3* db, const DatabaseKey& key) {
  WipedText<kHexSize + 1> hex;
  to_hex(key, hex.chars.data());
  WipedText<sizeof kKeyPrefix - 1 + kHexSize + sizeof kKeySuffix> statement;
  char* p = statement.chars.data();
  std::memcpy(p, kKeyPrefix, sizeof kKeyPrefix - 1);
  p += sizeof kKeyPrefix - 1;
  std::memcpy(p, hex.chars.data(), kHexSize);
  p += kHexSize;
  std::memcpy(p, kKeySuffix, sizeof kKeySuffix);  // with its NUL
  if (sqlite3_exec(db, statement.chars.data(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return err(last_database_error(db));
  }
  return {};
}

}  // namespace

Result<void, DatabaseError> apply_cipher_key(sqlite3* db, const DatabaseKey& key) {
  if (auto keyed = run_key_statement(db, key); !keyed) return keyed;

  auto version = first_text(db, "PRAGMA cipher_version;");
  if (!version) return err(std::move(version).error());
  if (!version.value() || version.value()->empty()) {
    return err(DatabaseError{SQLITE_MISUSE, kNoCipherExtendedCode, std::string(kNoCipherMessage)});
  }

  // The first statement that reads the file: a wrong key shows here.
  auto count = first_text(db, "SELECT count(*) FROM sqlite_master;");
  if (!count) {
    DatabaseError error = std::move(count).error();
    if (error.code == SQLITE_NOTADB) error.message = kUnreadableKeyMessage;
    return err(std::move(error));
  }
  return {};
}

}  // namespace velk::document
