// A writer killed with SIGKILL in the middle of its transactions leaves an
// encrypted database that reopens with its last committed state, in both
// journal modes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "dbcrypt_fixture.h"

namespace velk::dbcrypt::testing {
namespace {

constexpr int kRowsPerBatch = 40;

// The child: writes batches forever, reporting each one after its commit.
[[noreturn]] void write_until_killed(const std::string& path, const std::string& mode, int report_fd) {
  Db db = open_keyed(path, 11);
  if (exec(db.get(), "PRAGMA journal_mode = " + mode) != SQLITE_OK) _exit(2);
  if (exec(db.get(),
           "CREATE TABLE IF NOT EXISTS rows(batch INTEGER, body BLOB);"
           "CREATE INDEX IF NOT EXISTS rows_batch ON rows(batch);"
           "CREATE TABLE IF NOT EXISTS state(id INTEGER PRIMARY KEY, batch INTEGER);"
           "INSERT OR IGNORE INTO state VALUES(1, 0);") != SQLITE_OK) {
    _exit(3);
  }
  for (std::int32_t batch = std::stoi(scalar(db.get(), "SELECT batch FROM state")) + 1;; ++batch) {
    const std::string b = std::to_string(batch);
    const std::string sql =
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kRowsPerBatch) + ") INSERT INTO rows SELECT " + b +
        ", randomblob(700) FROM n;"
        "DELETE FROM rows WHERE batch = " + b + " - 30;"
        "UPDATE state SET batch = " + b + ";"
        "COMMIT;";
    if (exec(db.get(), sql) != SQLITE_OK) _exit(4);
    if (write(report_fd, &batch, sizeof batch) != sizeof batch) _exit(5);
  }
}

class CrashTest : public ::testing::TestWithParam<const char*> {};

TEST_P(CrashTest, KilledWriterLeavesTheLastCommittedBatch) {
  TempDir dir;
  const std::string path = dir.file("crash.db");
  for (int round = 0; round < 5; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      write_until_killed(path, GetParam(), fds[1]);
    }
    close(fds[1]);
    std::int32_t reported = -1;
    std::int32_t batch = 0;
    for (int seen = 0; seen < 3 + 2 * round && read(fds[0], &batch, sizeof batch) == sizeof batch; ++seen) {
      reported = batch;
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself: " << WEXITSTATUS(status);
    while (read(fds[0], &batch, sizeof batch) == sizeof batch) reported = batch;
    close(fds[0]);
    ASSERT_GT(reported, 0);

    Db db = open_keyed(path, 11);
    ASSERT_EQ(scalar(db.get(), "PRAGMA integrity_check"), "ok") << "round " << round;
    // The kill may land between a commit and its report, never earlier.
    const std::string last_text = scalar(db.get(), "SELECT batch FROM state");
    ASSERT_FALSE(last_text.empty() || last_text.rfind("error", 0) == 0) << last_text;
    const int last = std::stoi(last_text);
    EXPECT_TRUE(last == reported || last == reported + 1) << last << " vs " << reported;
    EXPECT_EQ(scalar(db.get(), "SELECT max(batch) FROM rows"), std::to_string(last));
    EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM rows WHERE batch = " + std::to_string(last)),
              std::to_string(kRowsPerBatch));
    EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM (SELECT batch FROM rows GROUP BY batch "
                               "HAVING count(*) <> " + std::to_string(kRowsPerBatch) + ")"),
              "0");
  }
}

TEST(HotJournalTest, WrongKeyLeavesAHotJournalForTheRightKey) {
  TempDir dir;
  const std::string path = dir.file("hot.db");
  {
    Db db = open_keyed(path, 12);
    ASSERT_EQ(exec(db.get(),
                   "CREATE TABLE t(v BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                   "FROM n WHERE i < 2000) INSERT INTO t SELECT randomblob(500) FROM n;"),
              SQLITE_OK);
  }
  const std::string committed = scalar(open_keyed(path, 12).get(), "SELECT sum(length(v)) FROM t");

  // A writer whose tiny cache spills changed pages into the file before
  // commit, killed while the transaction is open: its journal is hot.
  ASSERT_TRUE(kill_after(path, 12, "PRAGMA cache_size = 5; BEGIN; UPDATE t SET v = zeroblob(10);"));

  const auto db_before = read_file(path);
  const auto journal_before = read_file(path + "-journal");
  ASSERT_GT(journal_before.size(), 4096u);
  {
    Db wrong = open_keyed(path, 13);
    std::string error;
    EXPECT_EQ(exec(wrong.get(), "SELECT count(*) FROM sqlite_master", &error), SQLITE_NOTADB);
  }
  EXPECT_EQ(read_file(path), db_before);
  EXPECT_EQ(read_file(path + "-journal"), journal_before);

  Db db = open_keyed(path, 12);
  EXPECT_EQ(scalar(db.get(), "SELECT sum(length(v)) FROM t"), committed);
  EXPECT_EQ(scalar(db.get(), "PRAGMA integrity_check"), "ok");
}

TEST(HotWalTest, FramesNotYetCheckpointedSurviveOpenersWithoutTheKey) {
  TempDir dir;
  const std::string path = dir.file("hot-wal.db");
  ASSERT_TRUE(kill_after(path, 14,
                         "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                         "CREATE TABLE t(v BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                         "FROM n WHERE i < 500) INSERT INTO t SELECT randomblob(300) FROM n;"));

  const auto db_before = read_file(path);
  const auto wal_before = read_file(path + "-wal");
  ASSERT_GT(wal_before.size(), 30u * 4096);
  {
    // A wrong key authenticates no frame: the log stays as it was.
    Db db = open_keyed(path, 15);
    EXPECT_EQ(exec(db.get(), "SELECT count(*) FROM sqlite_master"), SQLITE_NOTADB);
    db.reset();
    EXPECT_EQ(read_file(path), db_before);
    EXPECT_EQ(read_file(path + "-wal"), wal_before);
  }
  {
    // Without a key SQLite checks the frames' checksums over the stored
    // bytes, as with the encrypted engine's files, and takes them; its
    // checkpoint copies the sealed pages into the file as they are.
    Db db = open_db(path);
    EXPECT_EQ(exec(db.get(), "SELECT count(*) FROM sqlite_master"), SQLITE_NOTADB);
  }
  Db db = open_keyed(path, 14);
  EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM t"), "500");
  EXPECT_EQ(scalar(db.get(), "PRAGMA integrity_check"), "ok");
}

// The header read before the key sees ciphertext; once the key authenticates
// page 1 from the log, the clean close checkpoints and removes the log as
// with any database.
TEST(HotWalTest, CleanCloseAfterACrashLeavesNoLog) {
  TempDir dir;
  const std::string path = dir.file("reopened.db");
  ASSERT_TRUE(kill_after(path, 16,
                         "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                         "CREATE TABLE t(v BLOB); INSERT INTO t VALUES (randomblob(100));"));
  ASSERT_TRUE(std::filesystem::exists(path + "-wal"));
  {
    Db db = open_keyed(path, 16);
    EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM t"), "1");
  }
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(path + "-shm"));
  Db db = open_keyed(path, 16);
  EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM t"), "1");
}

INSTANTIATE_TEST_SUITE_P(JournalModes, CrashTest, ::testing::Values("delete", "wal"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace velk::dbcrypt::testing
