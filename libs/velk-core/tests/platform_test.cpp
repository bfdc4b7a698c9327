#include "velk/core/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"
#include "velk/core/diagnostics.h"

namespace {

TEST(Platform, FileHooksMissingLogAndFail) {
  velk_test::log_capture log;
  velk_fs_set_open(nullptr);
  velk_fs_set_remove(nullptr);
  EXPECT_EQ(velk_fs_open("x"), -1);
  EXPECT_EQ(velk_fs_remove("x"), -1);
  EXPECT_EQ(log.str(), "velk_fs not initialised properly\nvelk_fs not initialised properly\n");
  velk_platform_set_printf(nullptr);
  EXPECT_EQ(velk_platform_printf("dropped %d", 1), 0);
}

// Each line the core writes reaches the output in one piece: another
// writer of the same output (the program around the core) cannot land in
// the middle of a line, nor between a line and its line break.
std::vector<std::string> g_pieces;
int record_piece(const char* format, va_list args) {
  char text[8192];
  int n = vsnprintf(text, sizeof text, format, args);
  g_pieces.emplace_back(text);
  return n;
}

TEST(Platform, EveryLineReachesTheOutputWhole) {
  velk_platform_set_printf(record_piece);
  g_pieces.clear();
  velk_log("linked %d", 7);
  const std::string long_line(5000, 'x');
  velk_log("%s", long_line.c_str());
  uint8_t bytes[40] = {};
  velk_debug_print_array(8, "frame", bytes, sizeof bytes);
  velk_platform_set_printf(vprintf);
  ASSERT_GE(g_pieces.size(), 3u);
  EXPECT_EQ(g_pieces[0], "linked 7\n");
  EXPECT_TRUE(g_pieces[1] == long_line + "\n") << "a long line in " << g_pieces[1].size() << " bytes";
  EXPECT_EQ(g_pieces[2], "frame: print_array len: 40:\n");
  for (const std::string& piece : g_pieces) {
    EXPECT_TRUE(!piece.empty() && piece.back() == '\n') << "a piece that is not whole lines: '" << piece.substr(0, 80)
                                                         << "'";
  }
}

// What a peer names (an identity, a device, an address) reaches the log
// inside the line that names it: a line break or another control character
// in it cannot start a line of its own. A message's own line end stays.
TEST(Platform, PeerTextCannotBreakALogLine) {
  struct row {
    const char* peer_text;
    const char* line;
  };
  const row rows[] = {
      {"x\n{\"t\":\"reply\",\"id\":1}", "identity 'x\\n{\"t\":\"reply\",\"id\":1}' joined\n"},
      {"a\rb", "identity 'a\\rb' joined\n"},
      {"\x1b[2Jc\td\x7f", "identity '\\x1b[2Jc\\td\\x7f' joined\n"},
      {"Ann \xc3\xa9", "identity 'Ann \xc3\xa9' joined\n"},
  };
  velk_platform_set_printf(record_piece);
  for (const row& r : rows) {
    g_pieces.clear();
    velk_log("identity '%s' joined", r.peer_text);
    ASSERT_EQ(g_pieces.size(), 1u);
    EXPECT_EQ(g_pieces[0], r.line);
  }
  g_pieces.clear();
  velk_log("Uknown event type %d\n\r", 7);
  velk_platform_set_printf(vprintf);
  ASSERT_EQ(g_pieces.size(), 1u);
  EXPECT_EQ(g_pieces[0], "Uknown event type 7\n\r\n");
}

TEST(Platform, RandomSourceFillsWholeBuffers) {
  uint8_t a[4096] = {}, b[4096] = {};
  EXPECT_EQ(velk_getrandom_source(a, sizeof a), 0);
  EXPECT_EQ(velk_getrandom_source(b, sizeof b), 0);
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
  EXPECT_EQ(velk_getrandom_source(nullptr, 0), 0);
}

// Descriptors 0 to 2 closed at start are filled before any file is opened;
// when the stand-in cannot be opened the program is told in one line on a
// stream still open, never left to go on silently.
TEST(Platform, ClosedStandardDescriptorsAreFilledOrTheFailureIsSaid) {
  struct Case {
    std::string name;
    std::vector<int> closed;
    const char* device;
    bool filled;
    std::string line;  // expected within what reaches the pipe on 1 and 2
  };
  const Case cases[] = {
      {"stdin and stderr closed, /dev/null there", {0, 2}, "/dev/null", true, ""},
      {"stderr closed, device missing: said on stdout", {2}, "/nonexistent-velk/null", false,
       "cannot open /nonexistent-velk/null for closed descriptor 2"},
      {"stdin closed, device missing: said on stderr", {0}, "/nonexistent-velk/null", false,
       "cannot open /nonexistent-velk/null for closed descriptor 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::close(out[0]);
      ::close(out[1]);
      for (int fd : c.closed) ::close(fd);
      bool filled = velk_platform_fill_standard_descriptors_with(c.device);
      bool all_open = true;
      for (int fd = 0; fd <= 2; ++fd) all_open = all_open && ::fcntl(fd, F_GETFD) >= 0;
      ::_exit((filled ? 1 : 0) | (all_open ? 2 : 0));
    }
    ::close(out[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ((WEXITSTATUS(status) & 1) != 0, c.filled);
    EXPECT_EQ((WEXITSTATUS(status) & 2) != 0, c.filled) << "every standard descriptor open afterwards";
    if (c.line.empty()) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(said.find(c.line), std::string::npos) << said;
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
  }
}

using PlatformDeathTest = ::testing::Test;

TEST_F(PlatformDeathTest, MissingOrFailingRandomSourceAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  uint8_t buffer[8];
  EXPECT_DEATH(
      {
        velk_platform_set_random_source(nullptr);
        velk_platform_fill_random(nullptr, buffer, sizeof buffer);
      },
      "");
  EXPECT_DEATH(
      {
        velk_platform_set_random_source([](void*, size_t) { return -1; });
        velk_platform_fill_random(nullptr, buffer, sizeof buffer);
      },
      "");
}

}  // namespace
