// The shared file rewrite: atomic replacement and moving a bad file aside.
#include "velk/core/identity/store_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

// Each test works in a directory of its own. The read, write and file helpers take bare names
// inside it, while mode takes a full path. The tests prepare files there, run a rewrite or a move,
// then judge it by what is left on disk: content, permission bits and whether the temporary still
// exists.
class StoreFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velk-store-files-XXXXXX";
    // mkdtemp fills in the X characters in place, so the template is a writable array and is
    // copied to dir only after the call succeeds.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string file(const std::string& name) const { return dir + "/" + name; }

  // A file that cannot be opened reads as an empty vector, so a match with non-empty content also
  // shows that the file exists.
  bytes read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  void write(const std::string& name, const bytes& content) const {
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }

  // Yields 0 when stat fails, so a missing file cannot pass for one with mode 0600.
  static mode_t mode(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }

  std::string dir;
};

TEST_F(StoreFiles, ReplacesWholeFileOwnerOnlyOverALeftoverTemporary) {
  write("f", bytes(100, 'o'));
  ::chmod(file("f").c_str(), 0644);
  // Longer than the new content on purpose: were this file reused without truncation, 197 old
  // bytes would follow the 3 new ones.
  write("f.tmp", bytes(200, 'x'));  // left by a crash
  ::chmod(file("f.tmp").c_str(), 0644);
  const bytes next{1, 2, 3};
  size_t written = 0;
  EXPECT_EQ(velk_write_file_atomic(file("f"), next.data(), next.size(), &written), 0);
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(read("f"), next);
  EXPECT_EQ(mode(file("f")), 0600u);
  EXPECT_FALSE(fs::exists(file("f.tmp")));
}

// Each failing step of a rewrite, injected into otherwise POSIX operations.
struct failure_case {
  const char* name;
  void (*inject)(velk_file_ops& ops);
  int status;
  size_t written;
};

// Starts from the full POSIX table, so a case changes just the step it names and the other steps
// still touch real files.
velk_file_ops posix_with(void (*inject)(velk_file_ops& ops)) {
  velk_file_ops ops = velk_posix_file_ops();
  inject(ops);
  return ops;
}

TEST_F(StoreFiles, FailedRewriteKeepsTheOldFileAndNoTemporary) {
  const failure_case cases[] = {
      {"create", [](velk_file_ops& o) { o.create = [](const char*) { return -1; }; }, -1, 0},
      {"write of nothing",
       [](velk_file_ops& o) { o.write = [](int, const void*, size_t) -> ssize_t { return 0; }; }, -2, 0},
      {"half, then an error",
       [](velk_file_ops& o) {
         // The first call asks for 10 bytes and really writes 5. The next asks for the remaining
         // 5, so n is no longer 10 and it fails, which gives the expected count of 5.
         o.write = [](int fd, const void* b, size_t n) -> ssize_t { return n == 10 ? ::write(fd, b, 5) : -1; };
       },
       -2, 5},
      {"sync", [](velk_file_ops& o) { o.sync = [](int) { return -1; }; }, -2, 10},
      {"close",
       [](velk_file_ops& o) {
         // The real descriptor is closed before the failure is reported, so the case does not leak
         // it.
         o.close = [](int fd) {
           ::close(fd);
           return -1;
         };
       },
       -2, 10},
      {"rename", [](velk_file_ops& o) { o.rename = [](const char*, const char*) { return -1; }; }, -2, 10},
  };
  const bytes old{9, 9, 9};
  const bytes next(10, 7);
  for (const failure_case& c : cases) {
    write("f", old);
    // 99 matches no expected count, so a count left unset shows up in the -2 cases.
    size_t written = 99;
    EXPECT_EQ(velk_write_file_atomic(file("f"), next.data(), next.size(), &written, posix_with(c.inject)),
              c.status)
        << c.name;
    if (c.status == -2) {
      EXPECT_EQ(written, c.written) << c.name;
    }
    EXPECT_EQ(read("f"), old) << c.name;
    EXPECT_FALSE(fs::exists(file("f.tmp"))) << c.name;
  }
}

TEST_F(StoreFiles, ShortWritesAreContinued) {
  velk_file_ops ops = posix_with([](velk_file_ops& o) {
    // At most 3 bytes go out per call, so the 8 bytes below take three calls: 3, 3 and 2.
    o.write = [](int fd, const void* b, size_t n) { return ::write(fd, b, n > 3 ? 3 : n); };
  });
  const bytes next{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(velk_write_file_atomic(file("f"), next.data(), next.size(), nullptr, ops), 0);
  EXPECT_EQ(read("f"), next);
}

TEST_F(StoreFiles, MoveAsideNeverReplacesAnEarlierBadCopy) {
  const char* expected[] = {"f.bad", "f.bad.1", "f.bad.2"};
  for (uint8_t i = 0; i < 3; ++i) {
    // The byte i marks each copy, so reading all three back after the loop shows that none was
    // overwritten.
    write("f", {i});
    EXPECT_EQ(velk_move_aside(file("f")), file(expected[i]));
    EXPECT_FALSE(fs::exists(file("f")));
  }
  for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(read(expected[i]), bytes{i}) << expected[i];
  // A gap is filled before later numbers: names are tried in order.
  fs::remove(file("f.bad.1"));
  write("f", {7});
  EXPECT_EQ(velk_move_aside(file("f")), file("f.bad.1"));
}

TEST_F(StoreFiles, MoveAsideFailureLeavesTheFileInPlace) {
  EXPECT_EQ(velk_move_aside(file("missing")), "");
  EXPECT_FALSE(fs::exists(file("missing.bad")));

  write("f", {1});
  velk_file_ops ops =
      posix_with([](velk_file_ops& o) { o.rename = [](const char*, const char*) { return -1; }; });
  EXPECT_EQ(velk_move_aside(file("f"), ops), "");
  EXPECT_EQ(read("f"), bytes{1});
}

}  // namespace
