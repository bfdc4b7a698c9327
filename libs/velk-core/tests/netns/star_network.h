// Namespaces on one private network: a hub namespace holds a bridge at
// <net>.254/24, each leaf namespace is joined to it by a veth pair and has
// <net>.<i + 1>. Only this test's processes see it, so every address it uses
// stays on this machine. make() is false (with the reason in why()) where
// namespaces cannot be made; everything is removed again at the end.
// The test relay runs in the hub as a namespace_relay.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "e2e/e2e_fixture.h"

namespace velk_test {

class star_network {
 public:
  // `tag` keeps the names of parallel tests apart; `net` is the first three
  // octets with the dot, e.g. "10.77.0.".
  star_network(const std::string& tag, const std::string& net, int leaves)
      : prefix_(tag + std::to_string(getpid())), net_(net), leaves_(leaves) {}
  ~star_network() {
    if (!made_) return;
    for (int i = 0; i < leaves_; ++i) run("ip netns del " + leaf(i));
    run("ip netns del " + hub());
  }
  star_network(const star_network&) = delete;
  star_network& operator=(const star_network&) = delete;

  bool make() {
    if (geteuid() != 0) return fail("not root");
    made_ = true;
    if (!run("ip netns add " + hub())) return fail("`ip netns add` failed");
    if (!run("ip -n " + hub() + " link add br0 type bridge") || !run("ip -n " + hub() + " link set br0 up") ||
        !run("ip -n " + hub() + " link set lo up") || !run("ip -n " + hub() + " addr add " + hub_address() + "/24 dev br0")) {
      return fail("the hub's bridge could not be made");
    }
    for (int i = 0; i < leaves_; ++i) {
      const std::string ns = leaf(i), port = "p" + std::to_string(i);
      if (!run("ip netns add " + ns) ||
          !run("ip -n " + ns + " link add eth0 type veth peer name " + port + " netns " + hub()) ||
          !run("ip -n " + hub() + " link set " + port + " master br0 up") ||
          !run("ip -n " + ns + " addr add " + address(i) + "/24 dev eth0") ||
          !run("ip -n " + ns + " link set eth0 up") || !run("ip -n " + ns + " link set lo up")) {
        return fail("leaf " + std::to_string(i) + " could not be joined");
      }
    }
    return true;
  }

  std::string hub() const { return prefix_ + "h"; }
  std::string leaf(int i) const { return prefix_ + "c" + std::to_string(i); }
  std::string address(int i) const { return net_ + std::to_string(i + 1); }
  std::string hub_address() const { return net_ + "254"; }
  const std::string& why() const { return why_; }

  // A shell command inside a namespace; true when it succeeded.
  static bool run_in(const std::string& ns, const std::string& command) {
    return run("ip netns exec " + ns + " " + command);
  }
  static bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }

 private:
  bool fail(const std::string& what) {
    why_ = "cannot create network namespaces (" + what + "; needs root and ip netns)";
    return false;
  }

  std::string prefix_, net_;
  int leaves_;
  bool made_ = false;
  std::string why_;
};

// A program of the build tree run inside a namespace, its output in a file
// of its own; killed at the end.
class namespace_child {
 public:
  static std::string binary(const std::string& relative) {
    const char* build = getenv("VELK_BUILD_DIR");
    return std::string(build ? build : ".") + "/" + relative;
  }
  namespace_child(const std::string& netns, const std::string& program, const std::vector<std::string>& args) {
    char pattern[] = "/tmp/velk-netns-child-XXXXXX";
    dir_ = mkdtemp(pattern);
    const std::string log = dir_ + "/out.log";
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int ns = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
      if (chdir(dir_.c_str()) != 0) _exit(127);
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
  }
  ~namespace_child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  namespace_child(const namespace_child&) = delete;
  namespace_child& operator=(const namespace_child&) = delete;

  std::string log() const {
    std::ifstream in(dir_ + "/out.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  bool wait_for_log(const std::string& text, int timeout_ms = 60000) const {
    return wait_until([&] { return log().find(text) != std::string::npos; }, timeout_ms);
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// The test relay listening at `endpoint` inside a namespace.
class namespace_relay : public namespace_child {
 public:
  static std::string binary() { return namespace_child::binary("tools/velk-relay/velk-relay"); }
  namespace_relay(const std::string& netns, const std::string& endpoint)
      : namespace_child(netns, binary(), {endpoint}), endpoint_(endpoint) {}
  bool ready() const { return wait_for_log("listening on " + endpoint_); }

 private:
  std::string endpoint_;
};

}  // namespace velk_test
