// The cheap paths of the page layer: checkpoints move sealed WAL frames into
// the main file without re-encrypting them, WAL reads outside a checkpoint
// still decrypt, and IVs drawn ahead in batches stay unique, across a fork
// too.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dbcrypt_fixture.h"
#include "page_codec.h"
#include "page_format.h"
#include "velk/dbcrypt/dbcrypt.h"
#include "velk/keyslots/cipher_provider.h"

namespace velk::dbcrypt {
namespace {

using namespace testing;
using Bytes = std::vector<std::uint8_t>;

constexpr int kPage = format::kPageSize;
constexpr int kFrame = format::kWalFrameHeaderSize + kPage;

// The last frame of each page in a WAL file's bytes.
std::map<std::uint32_t, Bytes> last_frames(const Bytes& wal) {
  std::map<std::uint32_t, Bytes> pages;
  // A frame cut short at the end is skipped, and a log with no whole frame gives an empty map.
  // Salts and checksums are not checked, so the log must hold no stale frames from before a
  // restart.
  for (std::size_t off = format::kWalHeaderSize; off + kFrame <= wal.size(); off += kFrame) {
    const std::uint8_t* h = wal.data() + off;
    const std::uint32_t pgno = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) |
                               (std::uint32_t{h[2]} << 8) | h[3];
    const auto* page = h + format::kWalFrameHeaderSize;
    // Assignment replaces an earlier frame of the same page; emplace would keep the oldest one,
    // which is not what a checkpoint copies.
    pages[pgno] = Bytes(page, page + kPage);
  }
  return pages;
}

class PagePathTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(install(keyslots::cipher_provider_setup), SQLITE_OK); }
  TempDir dir_;
};

TEST_F(PagePathTest, CheckpointStoresTheSealedFramesAsTheyAre) {
  const std::string path = dir_.file("ckpt.db");
  Db db = open_keyed(path, 3);
  ASSERT_EQ(exec(db.get(),
                 "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                 // A small cache, so later reads go to the WAL file.
                 "PRAGMA cache_size = 10;"
                 "CREATE TABLE t(v TEXT);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)"
                 " INSERT INTO t SELECT 'marker-' || i || printf('%.200c', 'x') FROM n;"),
            SQLITE_OK);
  // Read before the checkpoint, because TRUNCATE cuts the log to zero bytes.
  const auto frames = last_frames(read_file(path + "-wal"));
  // 300 rows of about 210 characters make some 63,000 bytes, at least 16 pages of 4096.
  ASSERT_GT(frames.size(), 10u);

  // The first result column is the busy flag; 0 means the checkpoint was not blocked.
  ASSERT_EQ(scalar(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)"), "0");
  const Bytes main = read_file(path);
  for (const auto& [pgno, sealed] : frames) {
    ASSERT_GE(main.size(), std::size_t{pgno} * kPage) << pgno;
    // Each encryption takes a fresh IV, so equal bytes show that the frame was copied and not
    // sealed again. Pages count from 1: page 3 starts at byte 8192.
    EXPECT_EQ(std::memcmp(main.data() + (pgno - 1) * std::size_t{kPage}, sealed.data(), kPage), 0)
        << "page " << pgno;
  }
  EXPECT_FALSE(contains(main, "marker-"));

  // After the checkpoint, pages read from the WAL are decrypted again.
  ASSERT_EQ(exec(db.get(), "UPDATE t SET v = 'after-' || rowid WHERE rowid % 2 = 0"), SQLITE_OK);
  EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM t WHERE v LIKE 'after-%'"), "150");
  EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM t WHERE v LIKE 'marker-%'"), "150");
  EXPECT_EQ(scalar(db.get(), "PRAGMA integrity_check"), "ok");
  // Closes the first connection, so that the next one starts without its cached pages.
  db.reset();

  Db again = open_keyed(path, 3);
  EXPECT_EQ(scalar(again.get(), "SELECT v FROM t WHERE rowid = 4"), "after-4");
  EXPECT_EQ(scalar(again.get(), "PRAGMA integrity_check"), "ok");
}

TEST_F(PagePathTest, PartialCheckpointUnderAReaderLeavesBothConnectionsReadingPlainRows) {
  const std::string path = dir_.file("readers.db");
  Db writer = open_keyed(path, 5);
  ASSERT_EQ(exec(writer.get(),
                 "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                 "PRAGMA cache_size = 10;"
                 "CREATE TABLE t(i INTEGER, v TEXT);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)"
                 " INSERT INTO t SELECT i, printf('%.300c', 'a') FROM n;"),
            SQLITE_OK);
  Db reader = open_keyed(path, 5);
  // BEGIN alone takes no snapshot; the SELECT does, and it pins the reader at 200 rows until its
  // COMMIT.
  ASSERT_EQ(exec(reader.get(), "PRAGMA cache_size = 10; BEGIN; SELECT count(*) FROM t;"), SQLITE_OK);
  ASSERT_EQ(exec(writer.get(),
                 "WITH RECURSIVE n(i) AS (SELECT 201 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
                 " INSERT INTO t SELECT i, printf('%.300c', 'b') FROM n;"),
            SQLITE_OK);
  // Copies only up to the reader's snapshot; the newer frames stay in the WAL.
  ASSERT_EQ(exec(writer.get(), "PRAGMA wal_checkpoint(PASSIVE)"), SQLITE_OK);

  // The reader still sees rows 1 to 200, with sum 200 * 201 / 2 = 20100, while the writer sees 400
  // * 401 / 2 = 80200.
  EXPECT_EQ(scalar(reader.get(), "SELECT count(*) || ':' || sum(i) FROM t"), "200:20100");
  EXPECT_EQ(scalar(writer.get(), "SELECT count(*) || ':' || sum(i) FROM t"), "400:80200");
  EXPECT_EQ(scalar(writer.get(), "SELECT count(*) FROM t WHERE v = printf('%.300c', 'b')"), "200");
  // Ends the old snapshot. Until then the reader could not see the new rows, and the TRUNCATE
  // checkpoint below would report busy.
  ASSERT_EQ(exec(reader.get(), "COMMIT"), SQLITE_OK);
  EXPECT_EQ(scalar(reader.get(), "SELECT count(*) FROM t"), "400");
  ASSERT_EQ(scalar(writer.get(), "PRAGMA wal_checkpoint(TRUNCATE)"), "0");
  EXPECT_EQ(scalar(reader.get(), "PRAGMA integrity_check"), "ok");
}

class IvPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(install(keyslots::cipher_provider_setup), SQLITE_OK);
    std::uint8_t key[format::kKeySize] = {9};
    codec_ = std::make_unique<PageCodec>(key);
    ASSERT_TRUE(codec_->new_salt());
  }

  // Draws one IV by sealing a page and cutting the IV out of the stored result, so the tests
  // compare what would reach the disk.
  Bytes next_iv() {
    Bytes plain(kPage, 0x11), out(kPage);
    EXPECT_TRUE(codec_->encrypt(2, plain.data(), out.data()));
    return Bytes(out.begin() + format::kIvOffset, out.begin() + format::kHmacOffset);
  }

  std::unique_ptr<PageCodec> codec_;
};

TEST_F(IvPoolTest, IvsStayUniqueAcrossManyRefills) {
  std::set<Bytes> seen;
  // insert() reports false for a value already in the set, so a repeated IV fails at its index.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(next_iv()).second) << i;
}

TEST_F(IvPoolTest, ParentAndForkedChildNeverShareAnIv) {
  next_iv();  // the pool now holds IVs drawn before the fork
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  constexpr int kCount = 8;
  // The child gets a copy of the codec's memory, including IVs already drawn; handing those out in
  // both processes would repeat them.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    for (int i = 0; i < kCount; ++i) {
      const Bytes iv = next_iv();
      if (write(fds[1], iv.data(), iv.size()) != static_cast<ssize_t>(iv.size())) _exit(1);
    }
    // _exit skips the exit handlers and stream buffers inherited from the parent, and keeps the
    // child from running on into the rest of the test.
    _exit(0);
  }
  // With its own write end open, the parent would never see end of file, and a read for missing
  // data would block.
  close(fds[1]);
  std::set<Bytes> parent;
  for (int i = 0; i < kCount; ++i) parent.insert(next_iv());
  int status = 0;
  // Waiting before reading cannot deadlock here: eight IVs fit easily in the pipe's buffer, so the
  // child can finish with nobody reading.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int i = 0; i < kCount; ++i) {
    Bytes iv(format::kIvSize);
    ASSERT_EQ(read(fds[0], iv.data(), iv.size()), static_cast<ssize_t>(iv.size()));
    EXPECT_EQ(parent.count(iv), 0u) << "child IV " << i << " also used by the parent";
  }
  close(fds[0]);
}

}  // namespace
}  // namespace velk::dbcrypt
