// What the record of refusals takes in ds.db, for the tests of the per-peer
// bound.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>

namespace velk::document::testing {

// The bytes the record of refusals takes in ds.db: kept apart from the
// bound, a share of each kind per peer.
inline std::uint64_t refusal_bytes(sqlite3* ds) {
  sqlite3_stmt* stmt = nullptr;
  std::uint64_t bytes = 0;
  if (sqlite3_prepare_v2(ds,
                         "SELECT COALESCE(SUM(pgsize), 0) FROM dbstat WHERE name IN (SELECT name FROM sqlite_master "
                         "WHERE tbl_name IN ('_ds_refused', '_ds_refusal_counts'))",
                         -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    bytes = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 0));
  } else {
    ADD_FAILURE() << sqlite3_errmsg(ds);
  }
  sqlite3_finalize(stmt);
  return bytes;
}

}  // namespace velk::document::testing
