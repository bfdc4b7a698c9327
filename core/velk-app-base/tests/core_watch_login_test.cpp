// Login states through the core watch, against a real velk-core child
// process reached over its Unix socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velk/app_base/core_watch.h"
#include "velk/app_base/service_startup.h"
#include "velk/keyslots/app_vault.h"
#include "velk/sdk/app.h"

#ifdef VELK_CORE_BIN

namespace velk::app_base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bus signals as "name arg..." lines, waited for by content.
class Lines {
 public:
  // Called from whichever thread emits the signal. All waiters are woken because each may be
  // looking for a different line.
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  bool wait_for(const std::string& line, std::chrono::seconds timeout = 60s) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before the first sleep, so a line that arrived before the call is
    // found at once. False means the timeout passed without it.
    return cv_.wait_for(lock, timeout, [&] { return count_locked(line) > 0; });
  }
  std::size_t count(const std::string& line) {
    std::lock_guard lock(mutex_);
    return count_locked(line);
  }

 private:
  // The caller must hold mutex_. It is not recursive, so calling count() from the wait predicate
  // would deadlock.
  std::size_t count_locked(const std::string& line) const {
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Runs a real core for the lifetime of the object. The destructor kills it with a signal it cannot
// catch and then reaps it, so neither a running process nor a zombie is left behind.
class CoreChild {
 public:
  CoreChild(const fs::path& home, const std::string& socket) {
    // Made before the fork: another thread may hold the allocator's lock at
    // the fork, so the child only makes async-signal-safe calls.
    const std::string dir = home.string();
    const std::string log = (home / "core.log").string();
    const std::string endpoint = "unix:" + socket;
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child leaves with _exit, which skips the exit handlers and buffered output copied from
      // the parent. Code 127 marks a failure before the core was running.
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl(VELK_CORE_BIN, VELK_CORE_BIN, "-n", "-b", "-l", "-p", "0", "-t", endpoint.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~CoreChild() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

TEST(CoreWatchLoginTest, APendingAppIsAnnouncedOnceThenNormalWhenApproved) {
  ::setenv("VELK_KEYSTORE", "off", 1);
  std::string tmpl = (fs::temp_directory_path() / "velk-watch-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  fs::create_directories(dir / "core-home");
  const std::string socket = (dir / "core.sock").string();
  // Declared before the services, the bus and the admin app, so it is destroyed after them and the
  // core is still running while they shut down.
  CoreChild core(dir / "core-home", socket);
  // Waits at most 6000 * 10 ms, one minute, for the core to create its socket. A child that failed
  // to start shows up as the failed assertion below.
  for (int i = 0; i < 6000 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(socket));

  auto secrets = keyslots::AppVault::unlock(dir / "state", "Velk");
  ASSERT_TRUE(secrets.ok());
  sdk::Executor runtime(1);
  // Capturing starts before the services do, so that the approval notice is caught however early
  // it is printed.
  testing::internal::CaptureStderr();
  auto started = start_services(
      ServiceOptions{SocketClient{socket, {"dashboard"}, false}, dir / "state", "Dashboard", secrets.value(), nullptr},
      runtime);
  ASSERT_TRUE(started.ok()) << started.error();
  auto services = started.value();

  SignalBus bus;
  // Shared with the listener, which may still be called from a watch thread while the test's
  // locals are being destroyed.
  auto lines = std::make_shared<Lines>();
  bus.add_listener([lines](std::string_view name, std::span<const cbor::Value> args) {
    std::string line(name);
    for (const auto& a : args) line += " " + cbor::diagnostic(a);
    lines->add(line);
  });
  start_core_watch(bus, services);
  // The admin joins only after this, so the app is known to be waiting before anyone can approve
  // it.
  ASSERT_TRUE(lines->wait_for("core.login \"pending\""));
  EXPECT_EQ(bus.login(), LoginState::pending());

  // An admin app approves the waiting one.
  sdk::ConnectOptions admin_options;
  // A fresh key gives the admin an identity separate from that of the waiting app.
  admin_options.credential = sdk::generate_signing_key();
  admin_options.admin = true;
  auto admin = sdk::App::connect_socket(socket, "admin", admin_options);
  ASSERT_TRUE(admin.ok()) << admin.error().message();
  cbor::Value app_id;
  // Polls until the core lists a waiting app and takes the first entry, which is enough because
  // the test starts a single one. If none appears within about a minute, app_id stays null and
  // goes to the approval call as it is.
  for (int i = 0; i < 6000 && app_id.is_null(); ++i) {
    auto pending = admin.value()->rpc()->request("app.pending", cbor::Value::array());
    ASSERT_TRUE(pending.ok()) << pending.error().message();
    if (pending->is_array() && !pending->as_array().empty()) {
      const cbor::Value* id = pending->as_array().front().find("appId");
      ASSERT_NE(id, nullptr);
      app_id = *id;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(admin.value()->rpc()->request("app.approve", cbor::Value::array({app_id})).ok());

  EXPECT_TRUE(lines->wait_for("core.login \"normal\""));
  EXPECT_TRUE(lines->wait_for("core.connected true"));
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("[velk] Dashboard: waiting for approval in the Velk dashboard\n"), std::string::npos)
      << printed;
  // An exact count, unlike the one for "normal" below: a repeated pending state must not be
  // announced again.
  EXPECT_EQ(lines->count("core.login \"pending\""), 1u);
  // The approval is announced; whether the watch started before or after the
  // core first said pending decides whether "normal" was also announced first.
  EXPECT_GE(lines->count("core.login \"normal\""), 1u);
  EXPECT_EQ(services->login->get(), LoginState::normal());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velk::app_base

#endif
