// A store over real files, as the application opens it: ds.db and an
// encrypted rendered.db in a scratch folder, the real renderer behind a
// stand-in that can fail or hold a render. And a second node whose entries
// it can pull.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../sqlite/fixture.h"
#include "fakes.h"
#include "velk/document/hex.h"
#include "velk/document/render_sqlite/rendered_connection.h"
#include "velk/document/render_sqlite/sqlite_renderer.h"
#include "velk/document/sqlite/sqlite_persistence.h"
#include "velk/document/store_ops/add.h"
#include "velk/document/store_ops/inject.h"

namespace velk::document::testing {

inline const Bytes kAnn(32, 0xa2);

// A "tags" array whose items (keyed by "id") render into note_tags.
inline cbor::Value tags(std::initializer_list<const char*> ids) {
  cbor::Array items;
  for (const char* id : ids) {
    items.push_back(cbor::Value::map({{cbor::Value::text("id"), cbor::Value::text(id)}}));
  }
  return cbor::Value::array(std::move(items));
}

// A note by Ann; with a `time`, made at that time (the store's clock otherwise).
inline Document note(const char* title, cbor::Value tag_list = tags({}),
                     std::optional<std::int64_t> time = std::nullopt) {
  Document d;
  d.set("uid", cbor::Value::bytes(kAnn));
  d.set("title", cbor::Value::text(title));
  d.set("tags", std::move(tag_list));
  if (time) d.set("time", cbor::Value::integer(*time));
  return d;
}

inline DatabaseKey rendered_key() {
  DatabaseKey key{};
  key.fill(0x5c);
  return key;
}

inline void register_note(DocumentStore& store) {
  TypeInfo info;
  info.temporal.push_back(TemporalField{"tags", "note_tags", "id"});
  ASSERT_TRUE(store.register_type("note", info));
}

// ds.db with the settings the application gives it.
inline Result<sqlite::SharedConnection, DatabaseError> open_ds(const std::filesystem::path& path) {
  auto connection = sqlite::open_plain_ds(path);
  if (connection) {
    EXPECT_EQ(sqlite3_exec(connection.value()->db(), "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  return connection;
}

// The real renderer, failing the next `failures` calls (render or a whole
// render_batch) with "disk full", and holding the first call that writes
// for the root given to hold() until release().
class StandInRenderer final : public RenderHandler {
 public:
  explicit StandInRenderer(std::shared_ptr<RenderHandler> real) : real_(std::move(real)) {}

  std::atomic<int> failures{0};
  // When above 0, every call whose count is a multiple of it fails too.
  std::atomic<int> fail_every{0};
  // The most operations one call has carried (a render_batch's lists each
  // count alone): what the store's turn held in one render.
  std::atomic<std::size_t> most_ops{0};

  void hold(const Hash& root) { held_root_ = root; }
  // Waits until the held call has arrived; false after a minute (a safety net).
  bool wait_held() { return held_.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready; }
  bool holding() const { return holding_; }
  void release() {
    if (!released_) {
      released_ = true;
      release_.set_value();
    }
  }

  Status render(const std::vector<RenderOp>& ops) override {
    count(ops);
    maybe_hold({&ops});
    if (take_failure()) return err(std::string("disk full"));
    return real_->render(ops);
  }
  std::vector<Status> render_batch(const std::vector<std::vector<RenderOp>>& lists) override {
    std::vector<const std::vector<RenderOp>*> all;
    for (const auto& ops : lists) {
      count(ops);
      all.push_back(&ops);
    }
    maybe_hold(all);
    if (take_failure()) return std::vector<Status>(lists.size(), Status(err(std::string("disk full"))));
    return real_->render_batch(lists);
  }
  std::uint64_t bytes_in_use() override { return real_->bytes_in_use(); }

 private:
  void count(const std::vector<RenderOp>& ops) {
    std::size_t most = most_ops.load();
    while (ops.size() > most && !most_ops.compare_exchange_weak(most, ops.size())) {}
  }
  bool take_failure() {
    const int every = fail_every.load();
    if (every > 0 && ++calls_ % every == 0) return true;
    int left = failures.load();
    while (left > 0 && !failures.compare_exchange_weak(left, left - 1)) {}
    return left > 0;
  }
  void maybe_hold(const std::vector<const std::vector<RenderOp>*>& lists) {
    if (!held_root_) return;
    for (const auto* ops : lists) {
      for (const RenderOp& op : *ops) {
        if (root_of(op) != held_root_) continue;
        held_root_.reset();
        holding_ = true;
        held_.set_value();
        // Until release(): a minute is a safety net, not a time the test counts on.
        (void)release_future_.wait_for(std::chrono::seconds(60));
        holding_ = false;
        return;
      }
    }
  }

  std::shared_ptr<RenderHandler> real_;
  std::optional<Hash> held_root_;
  std::atomic<bool> holding_{false};
  std::promise<void> held_;
  std::promise<void> release_;
  std::shared_future<void> release_future_ = release_.get_future().share();
  bool released_ = false;
  std::atomic<int> calls_{0};
};

// A plain ds.db and an encrypted rendered.db in a scratch folder, the store
// over both with the "note" type.
struct TwoDatabases {
  sqlite::testing::TempDir dir;
  std::shared_ptr<sqlite::SqlitePersistence> db;
  RenderedDatabase rendered;
  std::shared_ptr<StandInRenderer> renderer;
  std::unique_ptr<DocumentStore> store;

  TwoDatabases() { open(); }

  // Closes both files and opens them again, as a restart of the
  // application does.
  void reopen() {
    close();
    open();
  }

  // Closes both files, puts copies of `from`'s in their place and opens
  // them again, as a restart does: a history pulled once serves every case
  // that starts from it. `from` is closed to copy it whole, then opened
  // again; each store's settings are its caller's to set again.
  void open_copy_of(TwoDatabases& from) {
    close();
    from.close();
    for (const char* name : {"ds.db", "rendered.db"}) {
      std::error_code failed;
      std::filesystem::copy_file(from.dir.path() / name, dir.path() / name,
                                 std::filesystem::copy_options::overwrite_existing, failed);
      EXPECT_FALSE(failed) << name << ": " << failed.message();
    }
    from.open();
    open();
  }

  // The roots whose rendered rows lag ds.db (a render and the render in
  // full after it failed). The marks in ds.db hold these and, until the
  // next change commits, the roots rendered last. Read while no writer runs.
  const std::set<Hash>& lagging() const { return store->commit_order->stale; }

  // The first column of every row, as text.
  std::vector<std::string> rendered_rows(const std::string& sql) const {
    return column(*rendered.connection, sql);
  }

  static std::vector<std::string> column(RenderedConnection& connection, const std::string& sql) {
    auto guard = connection.lock();
    sqlite3_stmt* stmt = nullptr;
    std::vector<std::string> out;
    if (sqlite3_prepare_v2(guard.db(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(guard.db());
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    sqlite3_finalize(stmt);
    return out;
  }

  void on_rendered(const char* sql) {
    auto guard = rendered.connection->lock();
    ASSERT_EQ(sqlite3_exec(guard.db(), sql, nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(guard.db());
  }

  // The rendered content of `root` in the note table; "" when it has no row.
  std::string content_of(const Hash& root) const {
    if (rendered_rows("SELECT name FROM sqlite_master WHERE name = 'note'").empty()) return "";
    const auto rows =
        rendered_rows("SELECT content FROM note WHERE hex(hash) = upper('" + root.hex() + "')");
    return rows.empty() ? "" : rows.front();
  }

  // Every table of rendered.db that holds rows, each row with all its
  // columns as text (blobs in hex), in sorted order.
  std::map<std::string, std::vector<std::string>> dump() const {
    std::map<std::string, std::vector<std::string>> tables;
    for (const std::string& name : rendered_rows("SELECT name FROM sqlite_master WHERE type = 'table'")) {
      auto guard = rendered.connection->lock();
      sqlite3_stmt* stmt = nullptr;
      const std::string sql = "SELECT * FROM \"" + name + "\"";
      if (sqlite3_prepare_v2(guard.db(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(guard.db());
        continue;
      }
      std::vector<std::string> rows;
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
          row += sqlite3_column_name(stmt, c);
          row += '=';
          if (sqlite3_column_type(stmt, c) == SQLITE_BLOB) {
            const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, c));
            row += hex_encode(Bytes(data, data + sqlite3_column_bytes(stmt, c)));
          } else if (const auto* text = sqlite3_column_text(stmt, c)) {
            row += reinterpret_cast<const char*>(text);
          } else {
            row += "NULL";
          }
          row += ' ';
        }
        rows.push_back(std::move(row));
      }
      sqlite3_finalize(stmt);
      std::sort(rows.begin(), rows.end());
      if (!rows.empty()) tables[name] = std::move(rows);
    }
    return tables;
  }

 private:
  // The last connection to close checkpoints its file's write-ahead log
  // and removes it.
  void close() {
    store.reset();
    renderer.reset();
    rendered = RenderedDatabase{};
    db.reset();
  }
  void open() {
    auto connection = open_ds(dir.path() / "ds.db");
    auto opened = open_rendered_db(dir.path() / "rendered.db", rendered_key());
    if (!connection || !opened) return;
    db = std::make_shared<sqlite::SqlitePersistence>(connection.value());
    rendered = std::move(opened).value();
    renderer = std::make_shared<StandInRenderer>(rendered.renderer);
    store = std::make_unique<DocumentStore>(db);
    store->render_handler = renderer;
    store->check_write_rules = false;
    register_note(*store);
  }
};

// The entries of documents made on another node, as a peer hands them out.
struct FarNode {
  sqlite::testing::TempDir dir;
  std::shared_ptr<sqlite::SqlitePersistence> db;
  std::unique_ptr<DocumentStore> store;

  FarNode() {
    auto connection = open_ds(dir.path() / "ds.db");
    if (!connection) return;
    db = std::make_shared<sqlite::SqlitePersistence>(connection.value());
    store = std::make_unique<DocumentStore>(db);
    store->signer = std::make_shared<FakeSigner>();
    store->check_write_rules = false;
  }

  std::vector<SyncItem> log_of(const Hash& root) const {
    std::vector<SyncItem> items;
    const auto log = db->log_for_root(root);
    EXPECT_TRUE(log);
    if (!log) return items;
    for (const auto& entry : log.value()) items.push_back(PeerLogEntry::from_log_entry(entry));
    return items;
  }

  // The genesis of a note; `root` receives its hash.
  SyncItem genesis(Document content, Hash* root) {
    auto made = add(*store, "note", std::move(content), kAnn);
    EXPECT_TRUE(made);
    *root = made ? made.value() : Hash{};
    return log_of(*root).front();
  }
  SyncItem genesis(const char* title, cbor::Value tag_list, Hash* root) {
    return genesis(note(title, std::move(tag_list)), root);
  }
};

}  // namespace velk::document::testing
