// Encrypted files altered on disk: a tampered page is an error, never
// garbage; a page 1 whose ciphertext happens to look like a page size in
// the clear header still opens.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "dbcrypt_fixture.h"
#include "page_codec.h"
#include "page_format.h"

namespace velk::dbcrypt::testing {
namespace {

constexpr std::uint8_t kSeed = 31;

void write_page(const std::string& path, std::uint32_t pgno, const std::vector<std::uint8_t>& page) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(pgno - 1) * format::kPageSize);
  out.write(reinterpret_cast<const char*>(page.data()), static_cast<std::streamsize>(page.size()));
}

std::vector<std::uint8_t> page_of(const std::vector<std::uint8_t>& file, std::uint32_t pgno) {
  const auto* start = file.data() + static_cast<std::size_t>(pgno - 1) * format::kPageSize;
  return {start, start + format::kPageSize};
}

class OnDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Db db = open_keyed(path_, kSeed);
    ASSERT_EQ(exec(db.get(),
                   "CREATE TABLE t(v TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                   "FROM n WHERE i < 200) INSERT INTO t SELECT printf('%.300c', 'v') FROM n;"),
              SQLITE_OK);
  }

  TempDir dir_;
  std::string path_ = dir_.file("disk.db");
};

TEST_F(OnDiskTest, TamperedPageIsAnIoErrorNotGarbage) {
  auto page = page_of(read_file(path_), 3);
  page[100] ^= 0x40;
  write_page(path_, 3, page);
  Db db = open_keyed(path_, kSeed);
  EXPECT_EQ(exec(db.get(), "SELECT count(*) FROM sqlite_master"), SQLITE_OK);
  EXPECT_EQ(exec(db.get(), "SELECT sum(length(v)) FROM t"), SQLITE_IOERR);
  EXPECT_EQ(sqlite3_extended_errcode(db.get()), SQLITE_IOERR_DATA);
}

TEST_F(OnDiskTest, PageOneWhoseCipherTextLooksLikeAPageSizeStillOpens) {
  // Before the key arrives SQLite reads the header in the clear; there, bytes
  // 16-17 are ciphertext, and once in 8192 files they spell a valid page
  // size other than 4096. Make such a file by sealing page 1 again until
  // they do.
  std::uint8_t key[format::kKeySize];
  for (int i = 0; i < format::kKeySize; ++i) key[i] = static_cast<std::uint8_t>(kSeed + i);
  PageCodec codec(key);
  const auto sealed = page_of(read_file(path_), 1);
  ASSERT_TRUE(codec.set_salt(sealed.data()));
  std::vector<std::uint8_t> plain(format::kPageSize), resealed(format::kPageSize);
  ASSERT_TRUE(codec.decrypt(1, sealed.data(), plain.data()));
  int page_size = 0;
  for (int attempt = 0; attempt < 200000; ++attempt) {
    ASSERT_TRUE(codec.encrypt(1, plain.data(), resealed.data()));
    page_size = resealed[16] << 8 | resealed[17] << 16;
    if (page_size >= 512 && page_size <= 65536 && (page_size & (page_size - 1)) == 0 &&
        page_size != format::kPageSize) {
      break;
    }
    page_size = 0;
  }
  ASSERT_NE(page_size, 0);
  write_page(path_, 1, resealed);

  Db db = open_keyed(path_, kSeed);
  EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM t"), "200") << "clear header said " << page_size;
  EXPECT_EQ(scalar(db.get(), "PRAGMA page_size"), "4096");
  EXPECT_EQ(exec(db.get(), "INSERT INTO t VALUES('more')"), SQLITE_OK);
  EXPECT_EQ(scalar(db.get(), "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace velk::dbcrypt::testing
