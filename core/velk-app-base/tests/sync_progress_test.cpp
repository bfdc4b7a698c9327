/*
 * Checks a store of sync cursors kept in memory and written to an encrypted SQLite file only on
 * flush. A cursor is found by identity, root and peer; set changes memory and marks the key dirty,
 * and flush writes the dirty keys as one job handed to a runner. The tests open the store, drop
 * it, and then read or change the table through a second connection under the same key. Failures
 * are provoked with a wrong key, a locked database, a runner that refuses its job and a row that
 * cannot be read.
 */
#include "velk/app_base/sync_progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <string>

#include "velk/app_base/app_databases.h"
#include "velk/dbcrypt/dbcrypt.h"
#include "velk/keyslots/cipher_provider.h"

namespace velk::app_base {
namespace {

namespace fs = std::filesystem;
using document::DatabaseKey;
using sdk::sync::Bytes;
using ::testing::HasSubstr;

// All 32 bytes are equal, so the hex form is one pair repeated: 0xEF gives "ef" 32 times.
document::Hash root_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b{};
  b.fill(fill);
  return document::Hash(b);
}

// Different fills give different keys. The fixture's own connections use fill 1, and fill 2 serves
// as the wrong key.
DatabaseKey progress_key_of(std::uint8_t fill) {
  DatabaseKey k{};
  k.fill(fill);
  return k;
}

// A long peer string with several separators but no colon; colons have a test of their own because
// they also join the parts of a store key.
const std::string kRoute =
    std::string(64, 'a') + ">" + std::string(64, 'b') + "@" + std::string(64, 'c') + "/" +
    std::string(64, 'd') + "/velk-dashboard";

class SyncProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cipher has to be in place before the first keyed open. This runs for each test, so a
    // repeated install in one process must also return SQLITE_OK.
    ASSERT_EQ(keyslots::install_database_cipher(), SQLITE_OK);
    std::string tmpl = (fs::temp_directory_path() / "velk-syncprog-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and dir can be
    // taken from it only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // The file that open() creates, so open_with, exec and rows reach the same database.
  fs::path db_path() const { return dir / kSyncProgressFileName; }

  std::shared_ptr<sdk::sync::SyncProgressStore> open(std::uint8_t key = 1) {
    // A failed open is recorded as a test failure and yields null, so a caller should check the
    // pointer before using it.
    auto store = open_sync_progress_db(dir, progress_key_of(key), runtime);
    EXPECT_TRUE(store) << store.error();
    return store ? std::move(store).value() : nullptr;
  }

  // A store over its own connection whose flush jobs go through `runner`.
  std::shared_ptr<SyncProgress> open_with(document::sqlite::BlockingRunner runner) {
    // Opens the connection by hand, always under key 1, because this path lets a test supply its
    // own runner.
    auto connection = open_keyed_db(db_path(), progress_key_of(1));
    EXPECT_TRUE(connection);
    auto store = SyncProgress::create_table(std::move(connection).value(), std::move(runner));
    EXPECT_TRUE(store);
    return std::move(store).value();
  }

  // Drops the store: a finished flush job keeps no handle, so the file is
  // closed here, on this thread, before another connection opens it.
  static void close(std::shared_ptr<sdk::sync::SyncProgressStore> store) {
    // Callers must move their pointer in: a copy left behind would keep the store and its
    // connection alive, and the expiry check below would fail.
    std::weak_ptr<document::sqlite::Connection> connection =
        std::dynamic_pointer_cast<SyncProgress>(store)->connection();
    store.reset();
    ASSERT_TRUE(connection.expired());
  }

  // Runs SQL on a second connection to the file, under the same key.
  void exec(const std::string& sql) {
    auto c = open_keyed_db(db_path(), progress_key_of(1));
    ASSERT_TRUE(c);
    ASSERT_EQ(sqlite3_exec((*c)->db(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg((*c)->db());
  }

  // The table's rows as "uid|root|peer|since", in key order.
  std::vector<std::string> rows() {
    auto c = open_keyed_db(db_path(), progress_key_of(1));
    // The failure is recorded before the empty result is returned, so a test that expects no rows
    // cannot pass on a failed open.
    if (!c) ADD_FAILURE() << c.error().text();
    if (!c) return {};
    std::vector<std::string> out;
    sqlite3_exec(
        (*c)->db(), "SELECT uid, root, peer, since FROM _ds_sync_progress ORDER BY 1, 2, 3",
        [](void* p, int n, char** v, char**) {
          std::string row;
          // SQLite passes a null pointer for a NULL column, and a std::string cannot be built from
          // one, so the word NULL stands in.
          for (int i = 0; i < n; ++i) row += (i ? "|" : "") + std::string(v[i] ? v[i] : "NULL");
          static_cast<std::vector<std::string>*>(p)->push_back(row);
          return 0;
        },
        &out, nullptr);
    return out;
  }

  fs::path dir;
  // Passed to the stores by the open functions. As a fixture member it outlives the stores a test
  // body holds in local variables.
  sdk::Executor runtime;
};

TEST_F(SyncProgressTest, NewFileIsEncryptedWithAnEmptyTable) {
  auto store = open();
  ASSERT_TRUE(store);
  // A cursor that was never set reads as 0, with no error.
  EXPECT_EQ(store->get({1}, root_of(1), kRoute), 0);
  EXPECT_TRUE(rows().empty());
  char head[16] = {};
  std::ifstream(db_path(), std::ios::binary).read(head, sizeof head);
  // An unencrypted SQLite file begins with this 16-byte text. The explicit length keeps the
  // closing zero byte in the expected string.
  EXPECT_NE(std::string(head, sizeof head), std::string("SQLite format 3\0", 16));
}

TEST_F(SyncProgressTest, CursorsAreKeptPerIdentityRootAndPeer) {
  auto store = open();
  ASSERT_TRUE(store);
  store->set({1}, root_of(1), kRoute, 10);
  // Differs from the first key only in the last character of the peer, so the peer must be
  // compared whole.
  store->set({1}, root_of(1), kRoute + "x", 20);
  store->set({2}, root_of(1), kRoute, 30);
  store->set({1}, root_of(2), kRoute, 40);
  EXPECT_EQ(store->get({1}, root_of(1), kRoute), 10);  // before any flush
  EXPECT_EQ(store->get({1}, root_of(1), kRoute + "x"), 20);
  EXPECT_EQ(store->get({2}, root_of(1), kRoute), 30);
  EXPECT_EQ(store->get({1}, root_of(2), kRoute), 40);
  EXPECT_EQ(store->get({3}, root_of(1), kRoute), 0);
  store->set({1}, root_of(1), kRoute, 5);
  store->set({1}, root_of(1), kRoute, 3);  // no maximum is kept
  EXPECT_EQ(store->get({1}, root_of(1), kRoute), 3);
}

TEST_F(SyncProgressTest, FlushedCursorsSurviveReopen) {
  {
    auto store = open();
    store->set({0xAB, 0xCD}, root_of(0xEF), kRoute, 7);
    store->set({0xAB, 0xCD}, root_of(0xEF), kRoute, 8);
    store->flush();
    store->set({0xAB, 0xCD}, root_of(0xEF), kRoute, 9);  // never flushed
    // Dropping the store does not flush, so the 9 is lost and the file keeps 8.
    close(std::move(store));
  }
  std::string root_hex;
  for (int i = 0; i < 32; ++i) root_hex += "ef";
  // Two sets between flushes: one row, with the last flushed value.
  EXPECT_THAT(rows(), ::testing::ElementsAre("abcd|" + root_hex + "|" + kRoute + "|8"));
  auto reopened = open();
  EXPECT_EQ(reopened->get({0xAB, 0xCD}, root_of(0xEF), kRoute), 8);
}

// A start over (refusals lifted) takes every cursor back to 0, durably.
TEST_F(SyncProgressTest, StartOverTakesEveryCursorToZeroAtTheNextFlush) {
  {
    auto store = open();
    store->set({1}, root_of(1), kRoute, 7);
    store->set({2}, root_of(2), "other", 9);
    store->flush();
    close(std::move(store));
  }
  {
    auto store = open();  // the cursors only on disk so far
    // Nothing was read or set on this store before, so start_over has to bring in the stored rows
    // itself. Otherwise the flush would have nothing to write and 7 and 9 would come back on
    // reopening.
    store->start_over({});
    EXPECT_EQ(store->get({1}, root_of(1), kRoute), 0);
    store->flush();
    close(std::move(store));
  }
  auto reopened = open();
  EXPECT_EQ(reopened->get({1}, root_of(1), kRoute), 0);
  EXPECT_EQ(reopened->get({2}, root_of(2), "other"), 0);
}

TEST_F(SyncProgressTest, PeerWithColonsIsStoredWholeAndReadBackUnderTheSameKey) {
  // The key is uid, root and peer joined by colons. The two hex parts contain none, so everything
  // after the second colon belongs to the peer, here with a doubled and a trailing colon.
  const std::string peer = "a:b::c:";
  {
    auto store = open();
    store->set({1}, root_of(1), peer, 42);
    store->flush();
    close(std::move(store));
  }
  EXPECT_THAT(rows(), ::testing::ElementsAre("01|" + root_of(1).hex() + "|" + peer + "|42"));
  EXPECT_EQ(open()->get({1}, root_of(1), peer), 42);
}

TEST_F(SyncProgressTest, WrongKeyFailsToOpenAndFallsBackToMemory) {
  // Creates the file under key 1 first; with no file there, key 2 would have nothing to disagree
  // with.
  ASSERT_TRUE(open(1));
  auto other = open_sync_progress_db(dir, progress_key_of(2), runtime);
  ASSERT_FALSE(other);
  // A search that may match only at position 0, so a result of 0 means the text starts with this
  // prefix.
  EXPECT_EQ(other.error().rfind("open sync_progress.db: ", 0), 0u) << other.error();
  EXPECT_THAT(other.error(), HasSubstr(document::kUnreadableKeyMessage));

  ::testing::internal::CaptureStderr();
  auto fallback = open_sync_progress_or_memory(dir, progress_key_of(2), runtime);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[sync] no persistent sync progress (" + other.error() +
                     "); using in-memory cursors\n");
  ASSERT_TRUE(std::dynamic_pointer_cast<sdk::sync::MemoryProgress>(fallback));
  fallback->set({1}, root_of(1), kRoute, 4);
  EXPECT_EQ(fallback->get({1}, root_of(1), kRoute), 4);

  // The good key still opens the durable store, silently.
  ::testing::internal::CaptureStderr();
  auto durable = open_sync_progress_or_memory(dir, progress_key_of(1), runtime);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(std::dynamic_pointer_cast<SyncProgress>(durable));
}

TEST_F(SyncProgressTest, UnopenablePathReportsOpenError) {
  // Neither directory exists and opening does not create them, so the error comes from the open
  // itself and carries the same prefix as a wrong key.
  auto store = open_sync_progress_db(dir / "missing" / "deeper", progress_key_of(1), runtime);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().rfind("open sync_progress.db: ", 0), 0u) << store.error();
}

TEST_F(SyncProgressTest, FlushWritesOnlyDirtyKeysInOneJob) {
  std::atomic<int> jobs{0};
  // Counts the jobs handed over and then runs them, so the count shows how often a flush reached
  // the database.
  auto store = open_with([&](std::function<void()> job) -> Result<void, std::string> {
    ++jobs;
    return document::sqlite::run_inline(std::move(job));
  });
  store->flush();
  EXPECT_EQ(jobs, 0);  // nothing dirty: the database is not touched
  store->set({1}, root_of(1), kRoute, 1);
  store->set({1}, root_of(1), kRoute, 2);
  store->set({2}, root_of(1), kRoute, 3);
  // Three sets touched two keys, and the first key's 1 was replaced by 2 before the flush: one
  // job, two rows.
  EXPECT_TRUE(store->flush());
  EXPECT_EQ(jobs, 1);
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_THAT(rows()[0], ::testing::EndsWith("|2"));
  store->flush();
  EXPECT_EQ(jobs, 1);  // the write succeeded: the keys are clean
}

TEST_F(SyncProgressTest, FailedWriteKeepsKeysDirtyForTheNextFlush) {
  auto store = open_with(document::sqlite::run_inline);
  store->set({1}, root_of(1), kRoute, 1);

  auto blocker = open_keyed_db(db_path(), progress_key_of(1));
  ASSERT_TRUE(blocker);
  // BEGIN IMMEDIATE takes the write lock at once without changing a row, so the store can still
  // open its database but its write is refused.
  ASSERT_EQ(sqlite3_exec((*blocker)->db(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(store->flush());  // what waits for the cursors to be stored must wait on
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[sync_progress] flush failed: database is locked\n");
  ASSERT_EQ(sqlite3_exec((*blocker)->db(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  // The blocker committed no changes of its own, so an empty table shows that the failed flush
  // left nothing behind.
  EXPECT_TRUE(rows().empty());

  store->set({1}, root_of(1), kRoute, 6);  // newer value while still dirty
  // Autocommit is off while a transaction is open, so one left over from the failed flush would
  // show here and get in the way of the next.
  EXPECT_TRUE(sqlite3_get_autocommit(store->connection()->db()));  // rolled back
  store->flush();
  EXPECT_THAT(rows(), ::testing::ElementsAre(::testing::EndsWith("|6")));
}

TEST_F(SyncProgressTest, FailedJobLosesTheKeysFromDirty) {
  std::atomic<bool> fail{true};
  std::atomic<int> jobs{0};
  // Refuses the job before running it. The error therefore comes from the runner and not from the
  // database write, and the store treats the two differently.
  auto store = open_with([&](std::function<void()> job) -> Result<void, std::string> {
    ++jobs;
    if (fail) return err(std::string("task panicked: boom"));
    return document::sqlite::run_inline(std::move(job));
  });
  store->set({1}, root_of(1), kRoute, 1);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(store->flush());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[sync_progress] flush join failed: task panicked: boom\n");
  fail = false;
  // The runner would accept a job now, so a count still at 1 shows that the flush found no dirty
  // key.
  store->flush();
  EXPECT_EQ(jobs, 1);  // not put back: nothing to write
  EXPECT_EQ(store->get({1}, root_of(1), kRoute), 1);  // the cursor itself stays
}

TEST_F(SyncProgressTest, UnreadableTableMakesEveryCallANoOp) {
  ASSERT_TRUE(open());
  // SQLite keeps text that is not a number as text, so 'soon' reaches the loader with the wrong
  // type. The reported index 3 is the since column, counted from zero.
  exec("INSERT INTO _ds_sync_progress VALUES ('01', '" + root_of(1).hex() + "', 'p', 5);"
       "INSERT INTO _ds_sync_progress VALUES ('02', '" + root_of(1).hex() + "', 'p', 'soon');");
  auto store = open();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(store->get({1}, root_of(1), "p"), 0);
  // This 9 is dropped because the table could not be loaded. The read after the mend returns the
  // stored 5.
  store->set({1}, root_of(1), "p", 9);
  store->start_over({});
  EXPECT_FALSE(store->flush());  // the start over reached no cursor on disk
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, ::testing::StartsWith("[sync_progress] load failed: Invalid column type Text at index: 3"));
  // The failed load is tried again by each call and logged each time. The flush adds no line of
  // its own.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);  // one line per get, set and start over
  EXPECT_THAT(rows(), ::testing::Contains(::testing::EndsWith("|p|5")));

  // Once the row is mended, the next call loads the whole table.
  exec("UPDATE _ds_sync_progress SET since = 6 WHERE uid = '02'");
  EXPECT_EQ(store->get({1}, root_of(1), "p"), 5);
  EXPECT_EQ(store->get({2}, root_of(1), "p"), 6);
}

TEST_F(SyncProgressTest, UpperCaseRowsNeverMatch) {
  ASSERT_TRUE(open());
  std::string upper = root_of(0xAB).hex();
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  exec("INSERT INTO _ds_sync_progress VALUES ('AB', '" + upper + "', 'p', 5)");
  auto store = open();
  // The lookup key is built from lower-case hex, so a row stored as "AB" loads without error but
  // is never found, and the cursor reads 0.
  EXPECT_EQ(store->get({0xAB}, root_of(0xAB), "p"), 0);
}

TEST(SyncProgressKey, MatchesTheMemoryStoreKey) {
  // Bytes become two lower-case digits each, so 0x0A gives "0a", and the colon inside the peer is
  // kept unescaped.
  EXPECT_EQ(SyncProgress::key({0x0A}, root_of(2), "x:y"),
            "0a:" + root_of(2).hex() + ":x:y");
  EXPECT_EQ(SyncProgress::key({0x0A}, root_of(2), "x:y"),
            sdk::sync::progress_key({0x0A}, root_of(2), "x:y"));
}

}  // namespace
}  // namespace velk::app_base
