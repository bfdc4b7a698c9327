// A fresh encrypted rendered.db per test, value builders, and a reader that
// shows each column with its storage class.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "velk/cbor/value.h"
#include "velk/document/document.h"
#include "velk/document/hash.h"
#include "velk/document/hex.h"
#include "velk/document/render.h"
#include "velk/document/render_sqlite/rendered_connection.h"
#include "velk/document/render_sqlite/sqlite_renderer.h"

namespace velk::document::testing {

// Gives the render tests short builders for CBOR values, documents and hashes, and a fixture with
// an open encrypted database. A test builds operations with the helpers, passes them to render,
// and reads the result back through query as tagged strings. Renderer and queries share one
// connection, so query takes its lock. H and HB fill a hash with the same byte, which lets a
// document's hash match the docHash field inside a temporal row.
inline cbor::Value T(std::string s) { return cbor::Value::text(std::move(s)); }
inline cbor::Value I(cbor::Integer i) { return cbor::Value::integer(i); }
inline cbor::Value B(Bytes b) { return cbor::Value::bytes(std::move(b)); }

// A map with text keys in the order given (keys may repeat).
inline cbor::Value M(std::initializer_list<std::pair<std::string, cbor::Value>> entries) {
  cbor::Map m;
  // Appending keeps repeated keys and their order, which the lookup column tests depend on.
  for (const auto& [k, v] : entries) m.emplace_back(T(k), v);
  return cbor::Value::map(std::move(m));
}

// Takes value() without a check, so the entries must form a valid document.
inline Document D(std::initializer_list<std::pair<std::string, cbor::Value>> entries) {
  return Document::from_value(M(entries)).value();
}

// Hash with every byte equal to fill; H(0xaa) prints as 64 times "a".
inline Hash H(std::uint8_t fill) {
  std::array<std::uint8_t, Hash::kSize> b;
  b.fill(fill);
  return Hash(b);
}

inline cbor::Value HB(std::uint8_t fill) { return B(Bytes(Hash::kSize, fill)); }

// Steps of three from first: 7, 10, 13 for test_key(7). test_key(8) differs from it in every byte.
inline DatabaseKey test_key(std::uint8_t first) {
  DatabaseKey k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + 3 * i);
  return k;
}

class RenderedDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "rendered-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ / "rendered.db";
    auto opened = open_rendered_db(path_, test_key(7));
    ASSERT_TRUE(opened) << opened.error();
    db_ = std::move(opened).value();
  }
  void TearDown() override {
    // Lets go of the renderer and connection before the directory is removed.
    db_ = {};
    std::filesystem::remove_all(dir_);
  }

  // Hands back the result unchecked, so tests can expect failures and compare their text.
  Result<std::monostate, std::string> render(std::vector<RenderOp> ops) {
    return db_.renderer->render(ops);
  }

  // Rows of a query, each column as "NULL", "int:<n>", "text:<t>" or
  // "blob:<hex>".
  std::vector<std::vector<std::string>> query(const std::string& sql) {
    // Held until the function returns; tests that take their own guard end its scope before
    // calling query.
    auto guard = db_.connection->lock();
    sqlite3_stmt* stmt = nullptr;
    std::vector<std::vector<std::string>> rows;
    if (sqlite3_prepare_v2(guard.db(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      // Marks the test as failed, so a misspelled query can't pass as an expected empty result.
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(guard.db());
      return rows;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) row.push_back(cell(stmt, c));
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return rows;
  }

  std::vector<std::string> tables() {
    std::vector<std::string> names;
    for (auto& row : query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
      // Drops the five characters of the "text:" tag.
      names.push_back(row[0].substr(5));
    }
    return names;
  }

  static std::string cell(sqlite3_stmt* stmt, int c) {
    // The type is read before the value, because fetching a value as text may convert it.
    switch (sqlite3_column_type(stmt, c)) {
      case SQLITE_NULL: return "NULL";
      case SQLITE_INTEGER: return "int:" + std::to_string(sqlite3_column_int64(stmt, c));
      case SQLITE_BLOB: {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, c));
        // The length is asked after the pointer. An empty blob has length 0 and prints as "blob:",
        // distinct from "NULL".
        return "blob:" + hex_encode({p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))});
      }
      default: return "text:" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)));
    }
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;
  RenderedDatabase db_;
};

}  // namespace velk::document::testing
