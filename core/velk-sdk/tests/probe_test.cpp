// Runs the velk-app-probe program against a scripted core on a Unix socket.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core_script.h"
#include "socket_core.h"
#include "velk/sdk/peer_address.h"

#ifdef VELK_APP_PROBE_BIN

namespace velk::sdk {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Forks and execs the probe with its standard output on a pipe, gathered in `text`. `pid` goes
// back to -1 as soon as the child is reaped, so the destructor kills and reaps only a child that
// is still there.
struct Probe {
  pid_t pid = -1;
  int out = -1;
  std::string text;

  Probe(const fs::path& socket, const fs::path& apps_dir, bool watch) {
    int pipefd[2];
    // Close-on-exec keeps both pipe ends out of the probe. The copy that dup2 puts on descriptor 1
    // does not inherit the flag, so standard output survives the exec.
    EXPECT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
    // Made before the fork: the scripted core's thread may hold the
    // allocator's lock at the fork, so the child only dup2s and execs.
    std::vector<std::string> environment{"VELK_APPS_DIR=" + apps_dir.string(), "VELK_KEYSTORE=off",
                                         "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/velk-no-bus"};
    // Inherited values of the three names set above are left out, since with duplicates the value
    // a program sees would depend on its lookup order.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with("VELK_APPS_DIR=") || entry.starts_with("VELK_KEYSTORE=") ||
          entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
        continue;
      }
      environment.emplace_back(entry);
    }
    // These pointers borrow the strings' buffers, so `environment` must not change between here
    // and the exec.
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = VELK_APP_PROBE_BIN;
    std::string path = socket.string();
    std::string watch_flag = "--watch";
    std::vector<char*> args{bin.data(), path.data()};
    if (watch) args.push_back(watch_flag.data());
    args.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(pipefd[1], 1);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(pipefd[1]);
    // With the parent's copy of the write end closed, a read returns 0 once the child is gone.
    // That is how read_until stops when the text never comes.
    out = pipefd[0];
  }
  // Reads until `needle` has appeared (or the pipe ends).
  bool read_until(const std::string& needle) {
    char buf[256];
    // `text` is kept between calls and searched from the start, so output that has already arrived
    // satisfies a later call without another read.
    while (text.find(needle) == std::string::npos) {
      const ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return false;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Gives the exit code, or -1 if a signal killed the child. A result of 0 after SIGTERM therefore
  // means that the probe handled the signal and exited by itself. A failed exec shows up as 127.
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Whether the probe ended within `limit`.
  bool ends_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      // WNOHANG returns 0 while the child runs. At the limit `pid` is left set, so the destructor
      // still kills the probe.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  ~Probe() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      wait();
    }
    ::close(out);
  }
};

// Tests declare this first so that it is destroyed last, after the probe and the socket server
// that use the directory.
struct ProbeTempDir {
  fs::path path;
  ProbeTempDir() {
    char tmpl[] = "/tmp/velk-sdk-probe-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~ProbeTempDir() { fs::remove_all(path); }
};

void answer_identity_list(int fd) {
  auto req = FakeCore::receive(fd);
  if (!req || req->find("op") == nullptr) return;
  FakeCore::send(fd, CoreScript::ack(*req, A({M({{"uid", B(Bytes(32, 0xab))}, {"name", T("me")}})})));
}

TEST(ProbeTest, PendingThenApprovedListsIdentitiesAndPinsTheCore) {
  ProbeTempDir dir;
  FakeCore core;
  SocketCore server(dir.path / "core.sock", [&](int fd, int) {
    core.pend(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the admin decides
    FakeCore::send(fd, core.auth_reply("approved", false));
    FakeCore::send(fd, FakeCore::ready_signal());
    FakeCore::receive(fd);  // {"ready": true}
    answer_identity_list(fd);
    FakeCore::receive(fd);
  });
  Probe probe(dir.path / "core.sock", dir.path / "apps", false);
  // Waiting before reading works because these few lines fit in the pipe's buffer, so the probe
  // cannot block on writing them.
  EXPECT_EQ(probe.wait(), 0);
  // The expected output has no blank line, so the search runs on to the end of the pipe and its
  // false result is ignored.
  probe.read_until("\n\n");  // to the end of the output
  EXPECT_EQ(probe.text, "login: pending\nlogin: approved\nidentity: " + hex_encode(Bytes(32, 0xab)) + " me\n");
  EXPECT_EQ(core.app_name, "probe");
  EXPECT_EQ(fs::file_size(dir.path / "apps" / "probe" / "core-pin.cbor"), 91u);
}

TEST(ProbeTest, WatchReportsLinkDownAndUp) {
  ProbeTempDir dir;
  FakeCore core;
  SocketCore server(dir.path / "core.sock", [&](int fd, int index) {
    if (!core.approve(fd)) return;
    // Only the first connection is dropped; the next one is held open by the receive below.
    if (index == 0) {
      answer_identity_list(fd);
      return;  // the core goes away
    }
    FakeCore::receive(fd);
  });
  Probe probe(dir.path / "core.sock", dir.path / "apps", true);
  // "link up" is the last of the lines checked here, so once it has arrived the login, identity
  // and "link down" lines are in `text` too.
  ASSERT_TRUE(probe.read_until("link up\n")) << probe.text;
  EXPECT_NE(probe.text.find("login: approved\nidentity: "), std::string::npos);
  EXPECT_NE(probe.text.find("link down\nlink up\n"), std::string::npos);
  ::kill(probe.pid, SIGTERM);
  EXPECT_EQ(probe.wait(), 0);
}

// A person who gives up waiting for the owner's approval presses Ctrl-C;
// a script's `timeout` sends SIGTERM.
TEST(ProbeTest, EndsOnInterruptOrTerminateWhileTheLoginIsPending) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    ProbeTempDir dir;
    FakeCore core;
    SocketCore server(dir.path / "core.sock", [&](int fd, int) {
      core.pend(fd);
      FakeCore::receive(fd);  // the owner never decides
    });
    Probe probe(dir.path / "core.sock", dir.path / "apps", true);
    ASSERT_TRUE(probe.read_until("login: pending\n")) << probe.text;
    ::kill(probe.pid, sig);
    // The limit is only a ceiling, since the poll returns soon after the exit. The exit status is
    // not checked, only that the probe ends.
    EXPECT_TRUE(probe.ends_within(std::chrono::seconds(60)));
  }
}

}  // namespace
}  // namespace velk::sdk

#endif
