// A device holding a contact's cards on ds.db and an encrypted rendered.db,
// every signature accepted, the contact's bound set: what both files use and
// what the contact is charged, to weigh one against the other.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>

#include "contact_cards.h"
#include "refusal_bytes.h"
#include "two_databases.h"
#include "velk/document/store_ops/render_handover.h"

namespace velk::document::testing {

// A full disk, as far as charges go: every charge of ds.db fails while it
// lasts (ended by disk_has_room).
inline void fill_disk(sqlite3* db) {
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TEMP TRIGGER IF NOT EXISTS full_on_insert BEFORE INSERT ON main._ds_contact_usage "
                         "BEGIN SELECT RAISE(ABORT, 'disk full'); END;"
                         "CREATE TEMP TRIGGER IF NOT EXISTS full_on_update BEFORE UPDATE ON main._ds_contact_usage "
                         "BEGIN SELECT RAISE(ABORT, 'disk full'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
}
inline void disk_has_room(sqlite3* db) {
  ASSERT_EQ(sqlite3_exec(db, "DROP TRIGGER full_on_insert; DROP TRIGGER full_on_update;", nullptr, nullptr, nullptr),
            SQLITE_OK);
}

struct ChargedDevice {
  TwoDatabases files;
  std::uint64_t empty = 0;

  explicit ChargedDevice(std::uint64_t bound) : bound_(bound) {
    prepare();
    empty = in_use();
  }
  DocumentStore& store() { return *files.store; }
  // Closes both files and opens them again; the start renders the roots
  // left stale.
  void restart() {
    files.reopen();
    prepare();
    render_stale_roots(store());
  }
  // Puts copies of `from`'s files in place of this device's and opens them,
  // as a restart does: a history pulled once serves each case that starts
  // from it. `empty` stays what this device used empty.
  void open_copy_of(ChargedDevice& from) {
    files.open_copy_of(from.files);
    from.prepare();
    prepare();
  }
  // The pages both files use, less the record of refusals (kept apart from
  // the bound).
  std::uint64_t in_use() {
    return files.db->bytes_in_use().value() - refusal_bytes(files.db->connection()->db()) +
           files.rendered.renderer->bytes_in_use();
  }
  // Both files' sizes, their write-ahead logs checkpointed into them.
  std::uint64_t on_disk() {
    EXPECT_EQ(sqlite3_exec(files.db->connection()->db(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    {
      auto guard = files.rendered.connection->lock();
      EXPECT_EQ(sqlite3_exec(guard.db(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    return std::filesystem::file_size(files.dir.path() / "ds.db") +
           std::filesystem::file_size(files.dir.path() / "rendered.db");
  }
  std::uint64_t charged() { return files.db->contact_usage(kContact).value().bytes; }

 private:
  void prepare() {
    ASSERT_TRUE(files.store);
    files.store->verifier = std::make_shared<FakeVerifier>();
    files.store->check_write_rules = true;
    files.store->contact_bound.bytes = bound_;
    register_card(*files.store);
  }
  std::uint64_t bound_;
};

}  // namespace velk::document::testing
