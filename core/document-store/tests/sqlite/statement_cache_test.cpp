// Statements kept for the connection's life: reused by their SQL text, still
// right after the schema changes or a step fails, and holding no lock while
// they wait.
#include "velk/document/sqlite/statement_cache.h"

#include "fixture.h"

namespace velk::document::sqlite::testing {
namespace {

sqlite3_stmt* prepared(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
  return stmt;
}

// The cache finalizes what it does not keep: a plain sqlite3_close, which
// refuses while any statement is left, succeeds at the end.
TEST(StatementCache, KeepsOneIdleStatementPerTextUpToItsCapacity) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  {
    StatementCache cache;
    EXPECT_EQ(cache.take("SELECT 1"), nullptr);
    sqlite3_stmt* first = prepared(db, "SELECT 1");
    cache.put_back("SELECT 1", first);
    cache.put_back("SELECT 1", prepared(db, "SELECT 1"));  // a second one of the same text
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.take("SELECT 1"), first);
    EXPECT_EQ(cache.take("SELECT 1"), nullptr);  // in use: a caller prepares its own
    cache.put_back("SELECT 1", first);
    for (std::size_t i = 0; i < StatementCache::kCapacity + 5; ++i) {
      const std::string sql = "SELECT " + std::to_string(i + 2);
      cache.put_back(sql, prepared(db, sql));
    }
    EXPECT_EQ(cache.size(), StatementCache::kCapacity);
    EXPECT_EQ(cache.take("SELECT 1"), first);  // kept before the cache filled
    cache.put_back("SELECT 1", first);
  }
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

using KeptStatements = DsTest;

StoredDocument kept_row(std::int64_t v, std::uint8_t luid) { return {doc({{"v", integer(v)}}), {luid}, std::nullopt}; }

TEST_P(KeptStatements, AreReusedAndStillRightAfterTheSchemaChanges) {
  ASSERT_TRUE(store().put_document(hash_of(1), kept_row(1, 7)));
  ASSERT_TRUE(store().get_document(hash_of(1)).value());
  const std::size_t kept = connection_->statements().size();
  EXPECT_GT(kept, 0u);
  ASSERT_TRUE(store().put_document(hash_of(2), kept_row(2, 7)));
  ASSERT_TRUE(store().get_document(hash_of(2)).value());
  EXPECT_EQ(connection_->statements().size(), kept);  // the same ones again

  // A kept statement was compiled against the old schema; it must see the
  // new column and index, not fail or read stale pages.
  raw_sql("ALTER TABLE _ds_documents ADD COLUMN extra TEXT DEFAULT 'x'");
  raw_sql("CREATE INDEX idx_documents_luid ON _ds_documents(luid)");
  ASSERT_TRUE(store().put_document(hash_of(3), kept_row(3, 7)));
  auto got = store().get_document(hash_of(3));
  ASSERT_TRUE(got) << error_text(got);
  ASSERT_TRUE(got.value());
  EXPECT_EQ(got.value()->doc, kept_row(3, 7).doc);
  EXPECT_EQ(scalar("SELECT count(*) FROM _ds_documents WHERE extra = 'x'"), 3);
}

TEST_P(KeptStatements, AStepThatFailedLeavesTheStatementUsable) {
  raw_sql("CREATE TEMP TRIGGER refuse BEFORE INSERT ON _ds_documents WHEN NEW.luid = X'09' "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ASSERT_TRUE(store().put_document(hash_of(1), kept_row(1, 7)));
  auto refused = store().put_document(hash_of(2), kept_row(2, 9));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("refused"), std::string::npos) << refused.error().display();
  auto after = store().put_document(hash_of(3), kept_row(3, 7));
  EXPECT_TRUE(after) << error_text(after);
  EXPECT_EQ(scalar("SELECT count(*) FROM _ds_documents"), 2);
}

// A lookup steps its statement once and leaves it; kept with its read still
// open it would hold the file's shared lock, and no other connection could
// commit.
TEST_P(KeptStatements, AStatementWaitingInTheCacheHoldsNoLock) {
  ASSERT_TRUE(store().put_document(hash_of(1), kept_row(1, 7)));
  ASSERT_TRUE(store().put_document(hash_of(2), kept_row(2, 7)));
  ASSERT_TRUE(store().get_document(hash_of(1)).value());
  auto other = GetParam() ? open_encrypted_ds(db_path(), test_key(1)) : open_plain_ds(db_path());
  ASSERT_TRUE(other) << other.error().text();
  char* message = nullptr;
  const int rc = sqlite3_exec(other.value()->db(), "DELETE FROM _ds_documents", nullptr, nullptr, &message);
  const std::string text = message ? message : "";
  sqlite3_free(message);
  EXPECT_EQ(rc, SQLITE_OK) << text;
  EXPECT_FALSE(store().get_document(hash_of(1)).value());
}

INSTANTIATE_TEST_SUITE_P(Files, KeptStatements, ::testing::Bool(), param_name);

}  // namespace
}  // namespace velk::document::sqlite::testing
