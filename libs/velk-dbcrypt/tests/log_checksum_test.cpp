// A WAL and a hot rollback journal left by a killed writer carry the
// checksums the encrypted engine writes, over the stored (encrypted) page
// images, and recover under this layer; so do logs that an earlier build of
// this layer left with checksums over the plain pages. The checksums are
// checked here with a small implementation of SQLite's documented
// algorithms of its own, not the layer's.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dbcrypt_fixture.h"
#include "page_codec.h"
#include "velk/dbcrypt/dbcrypt.h"
#include "velk/keyslots/cipher_provider.h"

namespace velk::dbcrypt::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kPage = 4096;
constexpr std::size_t kWalHeader = 32;
constexpr std::size_t kFrameHeader = 24;
constexpr std::size_t kFrame = kFrameHeader + kPage;

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void put_be32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (24 - 8 * i));
}

// SQLite's WAL checksum: 32-bit words in the order the magic names,
// s1 += x[i] + s2, s2 += x[i+1] + s1.
struct Sum {
  std::uint32_t s1 = 0, s2 = 0;
};
Sum wal_sum(Sum s, const std::uint8_t* p, std::size_t n, bool big) {
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint32_t x[2];
    for (int k = 0; k < 2; ++k) {
      const std::uint8_t* w = p + i + 4 * k;
      x[k] = big ? be32(w)
                 : std::uint32_t(w[3]) << 24 | std::uint32_t(w[2]) << 16 |
                       std::uint32_t(w[1]) << 8 | w[0];
    }
    s.s1 += x[0] + s.s2;
    s.s2 += x[1] + s.s1;
  }
  return s;
}

// SQLite's journal record checksum: the nonce plus every 200th byte of the
// page image counted down from page_size - 200.
std::uint32_t journal_sum(std::uint32_t nonce, const std::uint8_t* page) {
  for (int i = int(kPage) - 200; i > 0; i -= 200) nonce += page[i];
  return nonce;
}

Bytes key_bytes(std::uint8_t seed) {
  Bytes key(32);
  for (int i = 0; i < 32; ++i) key[i] = std::uint8_t(seed + i);
  return key;
}

// Decrypts stored page images of the database at `db_path`.
class PlainPages {
 public:
  PlainPages(const std::string& db_path, std::uint8_t seed) {
    // The codec calls the provider table, which install() fills.
    if (install(keyslots::cipher_provider_setup) != SQLITE_OK) return;
    const Bytes key = key_bytes(seed);
    std::uint8_t k[32];
    std::copy(key.begin(), key.end(), k);
    codec_ = std::make_unique<PageCodec>(k);
    const Bytes file = read_file(db_path);
    ok_ = file.size() >= 16 && codec_->set_salt(file.data());
  }
  bool ok() const { return ok_; }
  Bytes plain(std::uint32_t pgno, const std::uint8_t* stored) {
    Bytes out(kPage);
    if (!codec_->decrypt(pgno, stored, out.data())) return {};
    return out;
  }

 private:
  std::unique_ptr<PageCodec> codec_;
  bool ok_ = false;
};

// Frames whose checksum chain holds over the stored bytes, from the start.
std::size_t valid_wal_frames(const Bytes& wal) {
  if (wal.size() < kWalHeader) return 0;
  const bool big = (be32(wal.data()) & 1) != 0;
  Sum s = wal_sum({}, wal.data(), 24, big);
  if (s.s1 != be32(&wal[24]) || s.s2 != be32(&wal[28])) return 0;
  std::size_t n = 0;
  for (std::size_t off = kWalHeader; off + kFrame <= wal.size(); off += kFrame, ++n) {
    const std::uint8_t* h = &wal[off];
    if (be32(h + 8) != be32(&wal[16]) || be32(h + 12) != be32(&wal[20])) break;  // salts
    s = wal_sum(wal_sum(s, h, 8, big), h + kFrameHeader, kPage, big);
    if (s.s1 != be32(h + 16) || s.s2 != be32(h + 20)) break;
  }
  return n;
}

// What an earlier build of this layer left: the same frames, chained over
// the plain pages.
void rewrite_wal_over_plain_pages(Bytes& wal, PlainPages& pages) {
  const bool big = (be32(wal.data()) & 1) != 0;
  Sum s{be32(&wal[24]), be32(&wal[28])};
  for (std::size_t off = kWalHeader; off + kFrame <= wal.size(); off += kFrame) {
    std::uint8_t* h = &wal[off];
    const Bytes plain = pages.plain(be32(h), h + kFrameHeader);
    ASSERT_EQ(plain.size(), kPage) << "frame at " << off;
    s = wal_sum(wal_sum(s, h, 8, big), plain.data(), kPage, big);
    put_be32(h + 16, s.s1);
    put_be32(h + 20, s.s2);
  }
}

struct JournalRecords {
  std::uint32_t nonce = 0;
  std::size_t first = 0;  // offset of the first record
  std::size_t count = 0;
};

JournalRecords journal_records(const Bytes& journal) {
  JournalRecords r;
  if (journal.size() < 28) return r;
  r.nonce = be32(&journal[12]);
  const std::uint32_t sector = be32(&journal[20]);
  const std::uint32_t recorded = be32(&journal[8]);
  r.first = sector;
  const std::size_t fit = journal.size() > sector ? (journal.size() - sector) / (kPage + 8) : 0;
  r.count = recorded == 0 || recorded == 0xffffffffu ? fit : std::min<std::size_t>(recorded, fit);
  return r;
}

const char* kFillWal =
    "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
    "CREATE TABLE t(v BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
    "FROM n WHERE i < 500) INSERT INTO t SELECT randomblob(300) FROM n;";

TEST(LogChecksumTest, WalFramesAreChecksummedOverStoredBytesAndRecover) {
  TempDir dir;
  const std::string path = dir.file("wal.db");
  ASSERT_TRUE(kill_after(path, 21, kFillWal));
  const Bytes wal = read_file(path + "-wal");
  const std::size_t frames = (wal.size() - kWalHeader) / kFrame;
  ASSERT_GT(frames, 30u);
  EXPECT_EQ(valid_wal_frames(wal), frames);

  Db db = open_keyed(path, 21);
  EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM t"), "500");
  EXPECT_EQ(scalar(db.get(), "PRAGMA integrity_check"), "ok");
}

TEST(LogChecksumTest, WalOfTheEarlierBuildStillRecovers) {
  TempDir dir;
  const std::string path = dir.file("old-wal.db");
  ASSERT_TRUE(kill_after(path, 22, kFillWal));
  Bytes wal = read_file(path + "-wal");
  PlainPages pages(path, 22);
  ASSERT_TRUE(pages.ok());
  rewrite_wal_over_plain_pages(wal, pages);
  ASSERT_EQ(valid_wal_frames(wal), 0u);  // no longer valid over the stored bytes
  write_file(path + "-wal", wal);

  // A writer of this build recovers the old frames and appends its own to
  // the same log before it dies; both kinds recover together.
  ASSERT_TRUE(kill_after(path, 22, "PRAGMA wal_autocheckpoint = 0; INSERT INTO t VALUES (x'01')"));
  Db db = open_keyed(path, 22);
  EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM t"), "501");
  EXPECT_EQ(scalar(db.get(), "PRAGMA integrity_check"), "ok");
}

struct HotJournal : ::testing::Test {
  void SetUp() override {
    path_ = dir_.file("hot.db");
    Db db = open_keyed(path_, 23);
    ASSERT_EQ(exec(db.get(),
                   "CREATE TABLE t(v BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + "
                   "1 FROM n WHERE i < 2000) INSERT INTO t SELECT randomblob(500) FROM n;"),
              SQLITE_OK);
    committed_ = scalar(db.get(), "SELECT sum(length(v)) FROM t");
    db.reset();
    // A tiny cache spills changed pages into the file before commit: the
    // journal left behind is hot.
    ASSERT_TRUE(kill_after(path_, 23, "PRAGMA cache_size = 5; BEGIN; UPDATE t SET v = zeroblob(10);"));
    journal_ = read_file(path_ + "-journal");
    records_ = journal_records(journal_);
    ASSERT_GT(records_.count, 0u);
  }

  std::size_t valid_records(std::uint32_t (*page_sum)(HotJournal&, std::size_t)) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < records_.count; ++i) {
      const std::size_t off = records_.first + i * (kPage + 8);
      if (page_sum(*this, off) == be32(&journal_[off + 4 + kPage])) ++n;
    }
    return n;
  }

  void expect_rolled_back() {
    Db db = open_keyed(path_, 23);
    EXPECT_EQ(scalar(db.get(), "SELECT sum(length(v)) FROM t"), committed_);
    EXPECT_EQ(scalar(db.get(), "PRAGMA integrity_check"), "ok");
  }

  TempDir dir_;
  std::string path_;
  std::string committed_;
  Bytes journal_;
  JournalRecords records_;
};

TEST_F(HotJournal, RecordsAreChecksummedOverStoredBytesAndRollBack) {
  EXPECT_EQ(valid_records([](HotJournal& t, std::size_t off) {
              return journal_sum(t.records_.nonce, &t.journal_[off + 4]);
            }),
            records_.count);
  expect_rolled_back();
}

TEST_F(HotJournal, JournalOfTheEarlierBuildStillRollsBack) {
  PlainPages pages(path_, 23);
  ASSERT_TRUE(pages.ok());
  for (std::size_t i = 0; i < records_.count; ++i) {
    const std::size_t off = records_.first + i * (kPage + 8);
    const Bytes plain = pages.plain(be32(&journal_[off]), &journal_[off + 4]);
    ASSERT_EQ(plain.size(), kPage);
    put_be32(&journal_[off + 4 + kPage], journal_sum(records_.nonce, plain.data()));
  }
  write_file(path_ + "-journal", journal_);
  expect_rolled_back();
}

}  // namespace
}  // namespace velk::dbcrypt::testing
