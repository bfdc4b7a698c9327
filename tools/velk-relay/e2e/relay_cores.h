// Child processes for end-to-end relay tests: the velk-relay binary on a
// loopback port and cores that reach the outside only through it (no -n, but
// -l -b: no local network), each in its own directory, killed at the end.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_client.h"
#include "cbor_build.h"
#include "core_process.h"

namespace velk_test {

class child {
 public:
  child() {
    char pattern[] = "/tmp/velk-relay-e2e-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  ~child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  void run(const std::string& program, const std::vector<std::string>& args) {
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(127);
      int log = ::open("out.log", O_CREAT | O_WRONLY | O_TRUNC, 0600);
      dup2(log, 1);
      dup2(log, 2);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
  }
  std::string log() const {
    std::ifstream in(dir_ + "/out.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  bool wait_for_log(const std::string& text, int timeout_ms = 60000) const {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// The test relay on 127.0.0.1 at a port that was free a moment ago.
class test_relay : public child {
 public:
  test_relay() {
    port_ = core_process::free_port();
    run(VELK_RELAY_BINARY, {"--keepalive", "5", endpoint()});
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  bool ready() const { return wait_for_log("listening on " + endpoint()); }

 private:
  uint16_t port_ = 0;
};

// A core whose velk.conf names only the given relay; -l -b keep it off the
// local network, and nothing else outside is configured. `extra` arguments
// follow the usual ones.
class relay_core : public child {
 public:
  // Relayed links move onto uTP over ICE; `ice_bind` keeps those paths on
  // loopback (an address this machine lacks leaves ICE without a socket).
  explicit relay_core(const std::string& relay, const std::vector<std::string>& extra = {},
                      const std::string& ice_bind = "127.0.0.1") {
    bytes conf = cb::map({{"relay", cb::array({cb::text(relay)})}});
    std::ofstream(dir() + "/velk.conf", std::ios::binary)
        .write(reinterpret_cast<const char*>(conf.data()), static_cast<std::streamsize>(conf.size()));
    setenv("VELK_CORE_TEST_ICE_BIND", ice_bind.c_str(), 1);
    std::vector<std::string> args{"-l", "-b", "-p", "0", "-t", "unix:" + socket_path()};
    args.insert(args.end(), extra.begin(), extra.end());
    run(core_process::core_binary(), args);
  }
  std::string socket_path() const { return dir() + "/s.sock"; }
  // An admin app logged in; null when the core never answered.
  std::unique_ptr<app_client> admin(const std::string& name, uint8_t seed) {
    if (!wait_for_log("App transport: unix:")) return nullptr;
    int fd = app_client::connect_unix(socket_path());
    if (fd < 0) return nullptr;
    auto client = std::make_unique<app_client>(fd, fd, name, bytes(32, seed));
    if (client->login({"velk"}, true).status != "approved") return nullptr;
    return client;
  }
};

// One core of a relay test with its admin app and one identity of its own,
// registered at the relay.
struct relay_device {
  std::unique_ptr<relay_core> core;
  std::unique_ptr<app_client> admin;
  bytes host_id, uid, pubkey;
  uint16_t port = 0;  // the core's own TCP listen port

  // Starts the core, creates the identity and waits until the relay list's
  // first client is "connected"; false when any of it did not happen.
  bool start(const std::string& relay, const std::string& name, uint8_t seed,
             const std::vector<std::string>& extra = {}, const std::string& ice_bind = "127.0.0.1") {
    core = std::make_unique<relay_core>(relay, extra, ice_bind);
    admin = core->admin("dashboard", seed);
    if (!admin) return false;
    bytes host = admin->call("host.get");
    host_id = bytes_at(host, "data.hid");
    port = static_cast<uint16_t>(int_at(host, "data.port").value_or(0));
    uid = bytes_at(admin->call("identity.create", cb::array({cb::text(name)})), "data.uid");
    pubkey = bytes_at(admin->call("identity.export", cb::array({cb::blob(uid)})), "data.signers.0.pubkey");
    for (int i = 0; i < 500; ++i) {
      if (text_at(admin->call("relay.list"), "data.0.state") == "connected") return pubkey.size() == 32;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

// An exported identity with the given signers and one host reachable at
// `transport`, as an invitation carries it.
inline bytes identity_doc(const bytes& uid, const std::string& name, const std::vector<bytes>& pubkeys,
                          const bytes& host_id, const std::string& transport) {
  bytes signers = cb::head(4, pubkeys.size());
  for (const bytes& key : pubkeys) signers = cb::cat(signers, cb::map({{"pubkey", cb::blob(key)}}));
  return cb::map({{"uid", cb::blob(uid)},
                  {"name", cb::text(name)},
                  {"signers", signers},
                  {"hosts", cb::array({cb::map({{"host_id", cb::blob(host_id)},
                                                 {"transports", cb::array({cb::text(transport)})}})})}});
}

}  // namespace velk_test
