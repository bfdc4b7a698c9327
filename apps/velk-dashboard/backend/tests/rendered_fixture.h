// A rendered.db in a temporary directory with the dashboard's tables, for
// the readers, the verify responder and the roots hook.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velk/dashboard/rendered_rows.h"
#include "velk/document/render_sqlite/rendered_tables.h"

namespace velk::dashboard::testing {

inline RenderedDb open_test_rendered() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velk-rendered-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  auto opened = document::open_rendered_db(dir / "rendered.db", document::DatabaseKey{});
  EXPECT_TRUE(opened.ok());
  RenderedDb db = opened.value().connection;
  auto guard = db->lock();
  for (const char* table : {"identity", "contact", "request", "pullRoots"}) {
    sqlite3_exec(guard.db(), document::rendered::create_doc_table_sql(table).c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_exec(guard.db(), document::rendered::create_temporal_table_sql("identity_signers").c_str(), nullptr, nullptr,
               nullptr);
  return db;
}

// Keeps `object` until the process ends, as the program keeps its services:
// a job may drop the last reference to a context while the process exits
// otherwise, closing databases after the encryption layer has gone.
inline void keep_for_process(std::shared_ptr<const void> object) {
  static auto* kept = new std::vector<std::shared_ptr<const void>>();
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  kept->push_back(std::move(object));
}

inline void exec(const RenderedDb& db, const std::string& sql) {
  auto guard = db->lock();
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(guard.db(), sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
}

}  // namespace velk::dashboard::testing
