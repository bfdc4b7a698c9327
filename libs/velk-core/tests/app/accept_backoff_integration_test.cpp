// A listener the core cannot accept on, because it is out of descriptors,
// stays readable; the core must not spin on it. A core child with a low
// descriptor limit is driven to EMFILE on its app transport and on its
// core-to-core port: it stays nearly idle meanwhile and accepts again once
// descriptors are free.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "app_fixture.h"

namespace velk_test {
namespace {

std::set<int> open_descriptors(pid_t pid) {
  std::set<int> open;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return open;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') open.insert(std::atoi(e->d_name));
  }
  closedir(dir);
  return open;
}

// A descriptor limit under which the process can open exactly `more`
// descriptors: new ones take the lowest free numbers.
rlim_t limit_for(const std::set<int>& open, int more) {
  int number = 0;
  for (int free_found = 0;; ++number) {
    if (open.count(number) == 0 && ++free_found == more) break;
  }
  return static_cast<rlim_t>(number + 1);
}

// User and system time of the process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// The share of one CPU the process used over `seconds` of real time.
double cpu_share(pid_t pid, double seconds) {
  long before = cpu_ticks(pid);
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(cpu_ticks(pid) - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) / elapsed;
}

class accept_backoff : public unix_core {};

TEST_F(accept_backoff, AListenerOutOfDescriptorsDoesNotSpinTheLoopAndAcceptsAgain) {
  auto admin = app("dashboard", true);  // holds its descriptor throughout
  uint16_t port = core.node_port();
  ASSERT_GT(port, 0);
  struct row {
    const char* listener;
    std::function<int()> dial;
  };
  const row rows[] = {
      {"app transport", [&] { return app_client::connect_unix(socket_path()); }},
      {"core-to-core port", [&] { return app_client::connect_tcp(port); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.listener);
    const size_t in_use = open_descriptors(core.pid()).size();
    ASSERT_GT(in_use, 0u);
    auto core_holds = [&](size_t count) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (open_descriptors(core.pid()).size() != count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return open_descriptors(core.pid()).size() == count;
    };
    rlimit previous{};
    ASSERT_EQ(prlimit(core.pid(), RLIMIT_NOFILE, nullptr, &previous), 0);
    rlimit low{limit_for(open_descriptors(core.pid()), 2), previous.rlim_max};
    ASSERT_EQ(prlimit(core.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    std::vector<int> dialled;
    // Two are taken; the third waits in the listener's queue (the app
    // transport's queue holds one).
    for (int i = 0; i < 3; ++i) dialled.push_back(r.dial());
    ASSERT_TRUE(core_holds(in_use + 2));
    EXPECT_LT(cpu_share(core.pid(), 2.0), 0.05);

    // Descriptors free again: the waiting connections are taken (and end,
    // as their far ends are closed), and a new one is taken.
    for (int fd : dialled) ::close(fd);
    ASSERT_TRUE(core_holds(in_use));
    int fresh = r.dial();
    EXPECT_TRUE(core_holds(in_use + 1)) << core.log();
    ::close(fresh);
    ASSERT_TRUE(core_holds(in_use));
    ASSERT_EQ(prlimit(core.pid(), RLIMIT_NOFILE, &previous, nullptr), 0);
  }
}

}  // namespace
}  // namespace velk_test
