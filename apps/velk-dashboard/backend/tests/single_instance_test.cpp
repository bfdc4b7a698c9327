#include "velk/dashboard/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

extern char** environ;

namespace velk::dashboard {
namespace {

namespace fs = std::filesystem;

// One launch of the host: its stdin held open (closing it ends a running
// launch) and its stdout read line by line.
struct Launch {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int shows = 0;  // later launches that asked this one for its window

  Launch(const char* mode, const fs::path& root) {
    int to_child[2];
    int from_child[2];
    EXPECT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    const std::string root_text = root.string();
    char* argv[] = {const_cast<char*>(VELK_INSTANCE_HOST_BIN), const_cast<char*>(mode),
                    const_cast<char*>(root_text.c_str()), nullptr};
    EXPECT_EQ(posix_spawn(&pid, VELK_INSTANCE_HOST_BIN, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in = to_child[1];
    out = from_child[0];
  }
  // "running", "shown" or "refused" (the core's own lines are passed over,
  // a "show" is counted), or "" when the launch said none within the wait.
  std::string first_line() {
    return next_line([](const std::string& line) { return line == "running" || line == "refused" || line == "shown"; });
  }
  // Waits for a later launch's "show", which may come before or after
  // this launch's own "running". True when one has been counted.
  bool wait_show() {
    if (shows > 0) return true;
    next_line([](const std::string& line) { return line == "show"; });
    return shows > 0;
  }
  std::string next_line(const std::function<bool(const std::string&)>& wanted) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(out, &c, 1) != 1) return "";
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line == "show") ++shows;
      if (wanted(line)) return line;
      line.clear();
    }
    return "";
  }
  int finish() {
    ::close(in);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

fs::path make_root() {
  std::string tmpl = "/tmp/velk-inst-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

// Every file below `root` with its size and modification time.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> snapshot(const fs::path& root) {
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_socket()) continue;
    files[entry.path().string()] = {entry.is_regular_file() ? entry.file_size() : 0, entry.last_write_time()};
  }
  return files;
}

// The launch that loses has the winner show its window and ends with 0.
TEST(SingleInstanceTest, TwoLaunchesAtOnceGiveExactlyOneRunningBackend) {
  const fs::path root = make_root();
  Launch a("launch", root);
  Launch b("launch", root);
  const std::string first = a.first_line();
  const std::string second = b.first_line();
  EXPECT_TRUE((first == "running" && second == "shown") || (first == "shown" && second == "running"))
      << first << " / " << second;
  EXPECT_TRUE((first == "running" ? a : b).wait_show());
  EXPECT_EQ(a.shows + b.shows, 1);
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);
}

TEST(SingleInstanceTest, ALaterLaunchShowsTheRunningWindowAndChangesNoFile) {
  const fs::path root = make_root();
  Launch holder("claim", root);
  ASSERT_EQ(holder.first_line(), "running");
  const auto before = snapshot(root);
  for (int i = 0; i < 2; ++i) {
    Launch late("launch", root);
    EXPECT_EQ(late.first_line(), "shown");
    EXPECT_EQ(late.finish(), 0);
  }
  EXPECT_EQ(snapshot(root), before);
  ::close(holder.in);
  holder.in = -1;
  std::string rest;
  char c;
  while (::read(holder.out, &c, 1) == 1) rest += c;
  EXPECT_EQ(rest, "show\nshow\n");
  int status = 0;
  ::waitpid(holder.pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SingleInstanceTest, RefusalTextNamesTheSocket) {
  const std::string text = cant_start_message("/run/x.sock");
  const std::string head = "A velk-core is already running on /run/x.sock";
  ASSERT_EQ(text.rfind(head, 0), 0u);
  EXPECT_EQ(text.size() - head.size(), 238u);
  EXPECT_TRUE(text.ends_with("Quit the existing velk-core (or the other Velk instance), then launch Velk again."));
}

TEST(SingleInstanceTest, ProbeAnswersOnlyForAListener) {
  const fs::path sock = make_root() / "core.sock";
  EXPECT_FALSE(core_answers(sock));  // no file

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_FALSE(core_answers(sock));  // a socket file nobody listens on
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_TRUE(core_answers(sock));
  ::close(fd);
  EXPECT_FALSE(core_answers(sock));  // stale again

  EXPECT_FALSE(core_answers(fs::path("/tmp") / std::string(120, 'x')));  // too long to probe
  EXPECT_FALSE(core_answers(fs::path(std::string("/tmp/a\0b", 8))));
  EXPECT_FALSE(core_answers("/nonexistent/velk.sock"));
}

}  // namespace
}  // namespace velk::dashboard

namespace velk::dashboard {
namespace {

TEST(SingleInstanceTest, ACoreAnsweringOnTheSocketIsRefusedBeforeAnyFileIsMade) {
  std::string tmpl = "/tmp/velk-inst-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(tmpl.data());
  const std::filesystem::path socket = root / "core.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket.c_str(), socket.string().size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  auto claimed = claim_instance(socket, root / "core");
  ::close(listener);
  ASSERT_FALSE(claimed.ok());
  EXPECT_EQ(claimed.error(), cant_start_message(socket));
  EXPECT_FALSE(std::filesystem::exists(root / "core"));

  // A stale socket file with nobody listening does not block the start.
  auto after = claim_instance(socket, root / "core");
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(std::holds_alternative<InstanceLock>(after.value()));
  EXPECT_TRUE(std::filesystem::exists(root / "core" / kInstanceLockName));
  EXPECT_TRUE(std::filesystem::is_socket(root / "core" / kInstanceSocketName));
}

// A Velk that holds the lock but never answers (hung, or from before the
// instance socket) cannot show its window: the launch is refused as before.
TEST(SingleInstanceTest, AHolderThatDoesNotAnswerGetsTheRefusal) {
  std::string tmpl = "/tmp/velk-inst-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(tmpl.data());
  std::filesystem::create_directories(root / "core");
  const int held = ::open((root / "core" / kInstanceLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto claimed = claim_instance(root / "core.sock", root / "core");
  ::close(held);
  ASSERT_FALSE(claimed.ok());
  EXPECT_EQ(claimed.error(), cant_start_message(root / "core.sock"));
  EXPECT_FALSE(std::filesystem::exists(root / "core" / kInstanceSocketName));
}

}  // namespace
}  // namespace velk::dashboard

namespace velk::dashboard {
namespace {

using std::chrono::milliseconds;

// A claimed instance in this process, answering with a count of the windows
// it was asked to show.
struct ServedInstance {
  std::filesystem::path root;
  std::filesystem::path socket;
  std::optional<InstanceLock> lock;
  std::shared_ptr<std::atomic<int>> shows = std::make_shared<std::atomic<int>>(0);

  ServedInstance() {
    std::string tmpl = "/tmp/velk-inst-XXXXXX";
    root = ::mkdtemp(tmpl.data());
    socket = root / "core" / kInstanceSocketName;
    auto claimed = claim_instance(root / "core.sock", root / "core");
    EXPECT_TRUE(claimed.ok() && std::holds_alternative<InstanceLock>(claimed.value()));
    if (claimed.ok()) lock.emplace(std::get<InstanceLock>(std::move(claimed).value()));
  }
  void serve() {
    lock->serve([shows = shows] { ++*shows; });
  }
};

int connect_to(const std::filesystem::path& path, int flags = 0) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.string().size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Lowest descriptor number not in use.
int lowest_free_descriptor() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return fd;
}

// With no descriptor left, accept() fails (EMFILE) at every call; the
// running Velk must wait that out and still answer the launches after it.
// The limit is set to the number the serving thread holds for its accept:
// once it has answered the first launch and closed that connection, every
// number below the limit is in use. (A sanitizer's own checks need
// descriptors too, so nothing else runs while the table is full.)
TEST(SingleInstanceTest, AnsweringOutlastsRunningOutOfDescriptors) {
  ServedInstance velk;
  ASSERT_TRUE(velk.lock);
  const int first = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, velk.socket.c_str(), velk.socket.string().size());
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  rlimit full = old_limit;
  full.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor());
  velk.serve();
  std::this_thread::sleep_for(milliseconds(100));  // blocked in accept()

  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &full), 0);
  const bool connected = ::connect(first, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 &&
                         ::send(first, "show\n", 5, MSG_NOSIGNAL) == 5;
  std::this_thread::sleep_for(milliseconds(300));  // the burst of failed accepts
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old_limit), 0);

  ASSERT_TRUE(connected);
  pollfd answer{first, POLLIN, 0};
  ASSERT_EQ(::poll(&answer, 1, 2000), 1);
  char got[8] = {};
  EXPECT_EQ(::recv(first, got, sizeof(got), 0), 6);
  EXPECT_STREQ(got, "shown\n");
  ::close(first);
  EXPECT_TRUE(ask_running_velk_to_show(velk.socket));
  EXPECT_TRUE(ask_running_velk_to_show(velk.socket));
  EXPECT_EQ(*velk.shows, 3);
}

// A client that trickles part of its request and then stalls is dropped at
// its deadline, without an answer; the launch queued behind it is answered
// within its own wait. Nothing here reads the clock: how late the running
// Velk accepts either connection changes no outcome.
TEST(SingleInstanceTest, ASlowClientDoesNotHoldUpTheNextLaunch) {
  ServedInstance velk;
  ASSERT_TRUE(velk.lock);
  velk.serve();
  const int slow = connect_to(velk.socket);
  ASSERT_GE(slow, 0);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (char c : std::string_view("sho")) {
      if (done || ::send(slow, &c, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(milliseconds(300));
    }
  });
  EXPECT_TRUE(ask_running_velk_to_show(velk.socket));
  EXPECT_EQ(*velk.shows, 1);
  done = true;
  trickle.join();
  // The slow client was let go with nothing said.
  pollfd ended{slow, POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, 10'000), 1);
  char got[8];
  EXPECT_EQ(::recv(slow, got, sizeof(got), 0), 0);
  ::close(slow);
}

// A listener that never accepts, its queue full: the launch gives up
// within its connect wait instead of blocking in connect().
TEST(SingleInstanceTest, ALaunchGivesUpOnAListenerThatDoesNotAccept) {
  std::string tmpl = "/tmp/velk-inst-XXXXXX";
  const std::filesystem::path socket = std::filesystem::path(::mkdtemp(tmpl.data())) / kInstanceSocketName;
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket.c_str(), socket.string().size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;  // until the queue refuses more
  for (int fd; queued.size() < 64 && (fd = connect_to(socket, SOCK_NONBLOCK)) >= 0;) queued.push_back(fd);
  ASSERT_EQ(errno, EAGAIN);

  auto asked = std::async(std::launch::async, [&] { return ask_running_velk_to_show(socket); });
  const bool returned = asked.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  ::close(listener);  // wakes a connect() still blocked on it
  EXPECT_TRUE(returned) << "the launch blocked in connect()";
  EXPECT_FALSE(asked.get());
  for (int fd : queued) ::close(fd);
}

}  // namespace
}  // namespace velk::dashboard
