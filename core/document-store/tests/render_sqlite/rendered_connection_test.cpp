// Opening rendered.db: encrypted at rest, WAL, the key check, and the lock
// the application's readers share with the renderer.
#include "velk/document/render_sqlite/rendered_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "render_fixture.h"
#include "velk/document/db_key.h"

namespace velk::document::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using RenderedConnectionTest = RenderedDbTest;

TEST_F(RenderedConnectionTest, NewFileIsEncryptedAndInWalMode) {
  EXPECT_THAT(query("PRAGMA journal_mode"), ElementsAre(ElementsAre("text:wal")));
  EXPECT_THAT(query("PRAGMA synchronous"), ElementsAre(ElementsAre("int:1")));  // NORMAL
  ASSERT_TRUE(render({Upsert{D({{"secret", T("plain-marker-text")}}), H(1), "note"}}));
  EXPECT_TRUE(std::filesystem::exists(path_.string() + "-wal"));
  query("PRAGMA wal_checkpoint(TRUNCATE)");

  for (const char* suffix : {"", "-wal"}) {
    const std::string bytes = file_bytes(path_.string() + suffix);
    EXPECT_EQ(bytes.find("plain-marker-text"), std::string::npos) << suffix;
    EXPECT_EQ(bytes.find("SQLite format 3"), std::string::npos) << suffix;
  }
}

// A render of 16 MB grows the write-ahead log past 16 MB; once checkpointed,
// the next render starts the log over and cuts the file back to its limit.
TEST_F(RenderedConnectionTest, WriteAheadLogShrinksBackAfterALargeRender) {
  const std::string wal = path_.string() + "-wal";
  std::vector<RenderOp> large;
  for (int i = 0; i < 2000; ++i) {
    std::array<std::uint8_t, Hash::kSize> id{};
    id[0] = static_cast<std::uint8_t>(i % 256);
    id[1] = static_cast<std::uint8_t>(i / 256);
    large.push_back(Upsert{D({{"text", T(std::string(8000, static_cast<char>('a' + i % 26)))}}), Hash(id), "note"});
  }
  ASSERT_TRUE(render(std::move(large)));
  EXPECT_GT(std::filesystem::file_size(wal), 16'000'000u);
  query("PRAGMA wal_checkpoint(PASSIVE)");
  ASSERT_TRUE(render({Upsert{D({{"v", I(1)}}), H(251), "note"}}));
  EXPECT_LE(std::filesystem::file_size(wal), 8'388'608u);
}

TEST_F(RenderedConnectionTest, ReopensWithItsKeyOnly) {
  ASSERT_TRUE(render({Upsert{D({{"v", I(1)}}), H(1), "note"}}));
  db_ = {};  // closes

  const std::string before = file_bytes(path_);
  auto wrong = open_rendered_db(path_, test_key(8));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), std::string("open rendered db: ") + kUnreadableKeyMessage);
  EXPECT_EQ(file_bytes(path_), before);

  auto reopened = open_rendered_db(path_, test_key(7));
  ASSERT_TRUE(reopened) << reopened.error();
  db_ = std::move(reopened).value();
  EXPECT_THAT(query("SELECT content FROM note"), ElementsAre(ElementsAre(R"(text:{"v":1})")));
  EXPECT_THAT(query("PRAGMA journal_mode"), ElementsAre(ElementsAre("text:wal")));
}

TEST_F(RenderedConnectionTest, UnopenablePathFails) {
  auto opened = open_rendered_db(dir_ / "missing-dir" / "rendered.db", test_key(7));
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error(), HasSubstr("open rendered db: "));
}

// A reader holding the lock keeps the renderer's statement out until it
// lets go: the two never use the connection at once.
TEST_F(RenderedConnectionTest, ReaderHoldingTheLockHoldsOffTheRenderer) {
  std::atomic<bool> rendered{false};
  std::thread writer;
  {
    auto guard = db_.connection->lock();
    writer = std::thread([&] {
      EXPECT_TRUE(render({Upsert{D({}), H(1), "note"}}));
      rendered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(rendered.load());
  }
  writer.join();
  EXPECT_TRUE(rendered.load());
}

}  // namespace
}  // namespace velk::document::testing
