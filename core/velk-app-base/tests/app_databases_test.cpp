/*
 * Exercises the opening of databases on real files in a temporary directory, and the runner that
 * puts blocking jobs on an executor's pool. The database tests write a file with one key, close
 * it, and open it again with the same key, another key or a key where there was none, comparing
 * error texts and raw file bytes. Closing matters: scopes and reassignments end the first
 * connection before the file is read or reopened. The runner tests compare thread ids to learn
 * where a job ran.
 */
#include "velk/app_base/app_databases.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "velk/document/render_sqlite/sqlite_renderer.h"

namespace velk::app_base {
namespace {

namespace fs = std::filesystem;

// Repeats one byte through the whole key, so keys with different fills differ and equal fills give
// the same key again.
document::DatabaseKey key_of(uint8_t fill) {
  document::DatabaseKey key{};
  key.fill(fill);
  return key;
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives the first column of the first row as text. A statement that fails to prepare or yields no
// row gives an empty string, so a broken query shows up as a failed comparison.
std::string pragma_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  return out;
}

class AppDatabasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so it needs a mutable buffer of its
    // own.
    std::string tmpl = (fs::temp_directory_path() / "velk-appdb-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
  sdk::Executor runtime{1};
};

TEST_F(AppDatabasesTest, OpenDsCreatesTheDirectoryAndAnEncryptedDatabaseThatReopens) {
  const fs::path state = dir / "a" / "core";
  auto first = open_ds(state, nullptr, nullptr, key_of(7), runtime);
  ASSERT_TRUE(first.ok()) << first.error();
  const auto& services = *first.value();
  EXPECT_EQ(services.state_dir, state);
  EXPECT_EQ(services.kernel, nullptr);
  EXPECT_EQ(services.secrets, nullptr);
  EXPECT_EQ(services.store->signer, nullptr);
  EXPECT_EQ(services.store->persistence, services.persistence);
  EXPECT_EQ(services.login->get(), LoginState::normal());

  sqlite3* db = services.persistence->connection()->db();
  // An underscore matches any one character in LIKE, so it is escaped to count just the names that
  // really contain it. The backslashes are doubled for C++; SQL sees a single one.
  EXPECT_EQ(pragma_text(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name LIKE '\\_ds\\_%' ESCAPE '\\'"), "11");
  EXPECT_EQ(pragma_text(db, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx\\_%' ESCAPE '\\'"), "9");
  // The references taken above point into the value replaced here, so services and db must not be
  // used after this line.
  first = err(std::string("closed"));  // drops the connection

  // rfind with position 0 is a prefix test. An unencrypted SQLite file starts with this header
  // text, so its absence shows that the first page was not written in the clear.
  EXPECT_NE(file_bytes(state / "ds.db").rfind("SQLite format 3", 0), 0u) << "ds.db is plaintext";
  auto second = open_ds(state, nullptr, nullptr, key_of(7), runtime);
  ASSERT_TRUE(second.ok()) << second.error();
}

TEST_F(AppDatabasesTest, AKeyThatDoesNotFitFailsWithNestedTextsAndLeavesTheFileAlone) {
  struct Case {
    const char* name;
    std::optional<document::DatabaseKey> written_with;
  };
  // Both files are later opened with key 2: one was written with key 1, the other with no key at
  // all. They must fail alike, so a plaintext file is not quietly accepted when a key is given.
  for (const Case& c : {Case{"other key", key_of(1)}, Case{"plaintext", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    const fs::path state = dir / c.name;
    {
      // The inner scope closes this connection before the bytes are captured, so the later
      // comparison sees changes from the failed open alone.
      auto created = open_ds(state, nullptr, nullptr, c.written_with, runtime);
      ASSERT_TRUE(created.ok()) << created.error();
    }
    const std::string before = file_bytes(state / "ds.db");
    auto opened = open_ds(state, nullptr, nullptr, key_of(2), runtime);
    ASSERT_FALSE(opened.ok());
    // Each layer puts its own prefix before the cause, so the whole chain is compared, not just
    // the last message.
    EXPECT_EQ(opened.error(), std::string("open ds: backend: open encrypted: ") + document::kUnreadableKeyMessage);
    EXPECT_EQ(file_bytes(state / "ds.db"), before);
  }
}

TEST_F(AppDatabasesTest, AStateDirectoryUnderAFileCannotBeCreated) {
  // A regular file stands where a parent directory is needed, so creating "core" below it fails
  // with ENOTDIR whatever the user's permissions.
  std::ofstream(dir / "file") << "x";
  auto opened = open_ds(dir / "file" / "core", nullptr, nullptr, key_of(1), runtime);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "create state dir: Not a directory");
  EXPECT_FALSE(fs::exists(dir / "file" / "core"));
}

TEST_F(AppDatabasesTest, KeyedDatabasesAreWalAndRefuseAnotherKey) {
  const fs::path rendered = dir / "rendered.db";
  {
    // The scope ends the connection before the same file is tried with key 4.
    auto opened = open_rendered_db(rendered, key_of(3), runtime);
    ASSERT_TRUE(opened.ok()) << opened.error();
    ASSERT_NE(opened.value().renderer, nullptr);
    auto guard = opened.value().connection->lock();
    EXPECT_EQ(pragma_text(guard.db(), "PRAGMA journal_mode"), "wal");
  }
  auto wrong = open_rendered_db(rendered, key_of(4), runtime);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), std::string("open rendered db: ") + document::kUnreadableKeyMessage);

  const fs::path other = dir / "sync_progress.db";
  {
    auto opened = open_keyed_db(other, key_of(5));
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(pragma_text(opened.value()->db(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(pragma_text(opened.value()->db(), "PRAGMA synchronous"), "1");  // NORMAL
  }
  const std::string before = file_bytes(other);
  auto refused = open_keyed_db(other, key_of(6));
  ASSERT_FALSE(refused.ok());
  // SQLite reports this code when the header makes no sense under the given key. The byte
  // comparison below checks that the refusal changed nothing in the file.
  EXPECT_EQ(refused.error().code, SQLITE_NOTADB);
  EXPECT_EQ(file_bytes(other), before);
}

// A transaction of 16 MB grows a keyed database's write-ahead log past
// 16 MB; once checkpointed, the next write starts the log over and cuts the
// file back to its limit.
TEST_F(AppDatabasesTest, AKeyedDatabasesWriteAheadLogShrinksBackAfterALargeTransaction) {
  const fs::path path = dir / "sync_progress.db";
  auto opened = open_keyed_db(path, key_of(5));
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  sqlite3* db = opened.value()->db();
  // The recursive query yields 2000 rows of 8000 random bytes, 16,000,000 bytes in all. The single
  // INSERT is one transaction, so its pages must all be in the log before it can commit.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE t (v BLOB);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                         "INSERT INTO t SELECT randomblob(8000) FROM n;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const std::string wal = path.string() + "-wal";
  // Page and frame overhead comes on top of the 16,000,000 payload bytes, hence strictly greater.
  // A checkpoint after the commit would not shorten the file by itself.
  EXPECT_GT(fs::file_size(wal), 16'000'000u);
  // Both statements are needed, in this order: the checkpoint copies the log into the database but
  // leaves its length, and the small insert is the write that restarts it.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(PASSIVE); INSERT INTO t VALUES (x'01');", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The limit is 8 MiB, 8 * 1024 * 1024 bytes.
  EXPECT_LE(fs::file_size(wal), 8'388'608u);
}

TEST(BlockingRunnerTest, AJobThatThrowsGivesTheJoinErrorText) {
  sdk::Executor runtime(1);
  auto runner = blocking_runner(runtime);
  int ran = 0;
  // The runner returns after the job has finished, so a job may capture locals by reference and
  // the counter can be read without a lock.
  EXPECT_TRUE(runner([&] { ++ran; }).ok());
  auto failed = runner([] { throw std::runtime_error("boom"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "task panicked: boom");
  EXPECT_EQ(ran, 1);
}

TEST(BlockingRunnerTest, AStatementAskedForFromTheBlockingPoolRunsOnTheAskingThread) {
  sdk::Executor runtime(1);
  auto runner = blocking_runner(runtime);
  std::thread::id ran_on;
  // Stores the id of the thread that ran the job. Each call overwrites it, so it must be compared
  // before the next call.
  auto run_here = [&] { return runner([&] { ran_on = std::this_thread::get_id(); }); };

  // From a thread outside the pool: a pool thread runs it.
  ASSERT_TRUE(run_here().ok());
  EXPECT_NE(ran_on, std::this_thread::get_id());

  // From a pool thread (the sync tasks, the peer operations): that thread,
  // with the same join text for a job that throws.
  auto inside = runtime.spawn_blocking([&] {
    const bool ok = run_here().ok();
    const bool here = ran_on == std::this_thread::get_id();
    auto failed = runner([] { throw std::runtime_error("boom"); });
    return ok && here && !failed.ok() && failed.error() == "task panicked: boom";
  });
  // Waiting here also keeps the locals that the job captured by reference alive until it is done.
  auto joined = sdk::block_on(inside);
  ASSERT_TRUE(joined.ok());
  EXPECT_TRUE(joined.value());

  // Another executor's pool thread is outside this one's pool.
  sdk::Executor other(1);
  std::thread::id asked_from;
  auto elsewhere = other.spawn_blocking([&] {
    asked_from = std::this_thread::get_id();
    return run_here().ok();
  });
  auto asked = sdk::block_on(elsewhere);
  ASSERT_TRUE(asked.ok() && asked.value());
  // Being on some pool thread is not enough: the job moved from the other executor's thread to one
  // of this runner's own.
  EXPECT_NE(ran_on, asked_from);
}

}  // namespace
}  // namespace velk::app_base
