// Two (or more) real velk-core processes on 127.0.0.1: each listens on an
// ephemeral port (read from its "Node port" line), serves apps on a Unix
// socket in its own directory, and has an admin app subscribed to signals.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_fixture.h"
#include "host_link.h"

namespace velk_test {

// Polls until `done` holds or the time is up (a safety net: a loaded machine
// may take many seconds over what an idle one does at once).
inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 60000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

struct node {
  core_process proc;
  std::unique_ptr<host_link> control;  // set when the core runs in the test host
  std::unique_ptr<app_client> admin;
  int32_t signals = 0;
  bytes host_id, uid, pubkey;
  bytes genesis, last_genesis;  // of the identity make_identity made, of the last one created
  uint16_t port = 0;
  bool hosted = false;
  uint8_t seed = 0;
  std::vector<std::string> extra;  // more command-line arguments for the core

  std::string sock() const { return (proc.dir() / "c.sock").string(); }

  // Starts the core (in the test host, whose clock the test moves, when
  // hosted) and logs the admin app in.
  void start(uint8_t admin_seed, bool in_host = false) {
    seed = admin_seed;
    hosted = in_host;
    proc.listen = true;
    std::vector<std::string> args{"-t", "unix:" + sock()};
    args.insert(args.end(), extra.begin(), extra.end());
    if (hosted) {
      // The host hands over in-process pair 0 before it takes commands.
      args.insert(args.end(), {"-t", "inproc"});
      proc.start_host(args);
      control = std::make_unique<host_link>((proc.dir() / "control.sock").string());
      int unused = control->take_app_fd();
      if (unused >= 0) ::close(unused);
    } else {
      proc.start(args);
    }
    ASSERT_TRUE(proc.wait_for_log("App transport: unix:")) << proc.log();
    // A fixed port is not reported; only the one the system chose.
    if (proc.listen_port == 0) port = proc.node_port();
    ASSERT_GT(port, 0) << proc.log();
    admin = connect("dashboard", bytes(32, seed));
    login_result r = admin->login({"velk"}, true);
    ASSERT_EQ(r.status, "approved") << r.reason << proc.log();
    host_id = r.core_key;
    signals = admin->send_request("signals");
    ASSERT_TRUE(admin->await("sig", signals)) << proc.log();
  }

  // Same directory, same port: the core comes back as it was.
  void restart() {
    proc.stop();
    control.reset();
    admin.reset();
    proc.listen_port = port;
    start(seed, hosted);
  }

  std::unique_ptr<app_client> connect(const std::string& name, const bytes& app_seed = {}) {
    int fd = app_client::connect_unix(sock());
    EXPECT_GE(fd, 0);
    return std::make_unique<app_client>(fd, fd, name, app_seed);
  }

  // A non-admin app of `protocol`, approved, holding `grant` with contact
  // mode "all", announced ready.
  std::unique_ptr<app_client> app(const std::string& name, const std::string& protocol, const bytes& grant,
                                  bytes* wsid) {
    auto client = connect(name);
    login_result r = client->login({protocol}, false);
    EXPECT_EQ(r.status, "pending");
    admin->call("app.approve", cb::array({cb::blob(r.app_id)}));
    EXPECT_EQ(text_at(client->read_frame().value_or(bytes{}), "auth.status"), "approved");
    EXPECT_EQ(text_at(client->read_frame().value_or(bytes{}), "signal"), "ready");
    admin->call("app.grantIdentity", cb::array({cb::blob(r.app_id), cb::blob(grant)}));
    admin->call("app.setContacts",
                cb::array({cb::blob(r.app_id), cb::blob(grant), cb::map({{"mode", cb::text("all")}})}));
    client->send_frame(cb::map({{"ready", cb::boolean(true)}}));
    *wsid = r.app_id;
    return client;
  }

  bytes create_identity(const std::string& name) {
    bytes made = admin->call("identity.create", cb::array({cb::text(name)}));
    bytes id = bytes_at(made, "data.uid");
    EXPECT_EQ(id.size(), 32u) << diag(made);
    last_genesis = bytes_at(made, "data.data");
    return id;
  }

  void make_identity(const std::string& name) {
    uid = create_identity(name);
    genesis = last_genesis;
    pubkey = bytes_at(admin->call("identity.export", cb::array({cb::blob(uid)})), "data.signers.0.pubkey");
  }

  // What an invitation carries: the identity with this core's address.
  bytes invitation(const std::string& name) const {
    bytes doc = cb::map({{"uid", cb::blob(uid)},
                         {"name", cb::text(name)},
                         {"signers", cb::array({cb::map({{"pubkey", cb::blob(pubkey)}})})},
                         {"hosts", cb::array({cb::map({{"host_id", cb::blob(host_id)},
                                                       {"transports", cb::array({cb::text(
                                                                          "velk://127.0.0.1:" +
                                                                          std::to_string(port))})}})})}});
    return cb::blob(cb::map({{"data", cb::blob(doc)}}));
  }

  // The next signal of that name on the admin's stream, whole ("data.0" its
  // name, "data.1" its value); none after timeout.
  std::optional<bytes> next_signal(const std::string& name, int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      auto frame = admin->await("sig", signals, std::max(left, 1));
      if (!frame) return std::nullopt;
      if (text_at(*frame, "data.0") == name) return frame;
    }
    return std::nullopt;
  }
  bool wait_signal(const std::string& name, int timeout_ms = 10000) {
    return next_signal(name, timeout_ms).has_value();
  }

  std::string contacts(const bytes& of) {
    return diag(admin->call("identity.contact.list", cb::array({cb::blob(of)})));
  }
  std::string requests() { return diag(admin->call("identity.contact.request.list")); }
};

// `fresh` joins the identity of `owner` (made with make_identity) as a second
// device: its join request carries the code of a window opened on `owner`,
// which accepts. Then `fresh` is told where `owner` listens (offline cores
// publish no address of their own) and dials it.
inline void join_as_second_device(node& fresh, node& owner, const std::string& name) {
  const bytes temporary = fresh.create_identity("new device");
  const std::string code =
      text_at(owner.admin->call("identity.join.enable", cb::array({cb::blob(owner.uid)})), "data.code");
  fresh.admin->call("identity.contact.request.send",
                    cb::array({cb::blob(temporary), owner.invitation(name),
                               cb::blob(cb::map({{"type", cb::text("join-identity")}, {"code", cb::text(code)}}))}));
  ASSERT_TRUE(fresh.wait_signal("contactRequest.pending")) << fresh.proc.log() << owner.proc.log();
  owner.admin->call("identity.contact.request.accept", cb::array({cb::blob(owner.uid), cb::blob(temporary)}));
  ASSERT_TRUE(fresh.wait_signal("contactRequestAccepted")) << fresh.proc.log() << owner.proc.log();
  fresh.admin->call(
      "identity.update",
      cb::array({cb::blob(owner.uid),
                 cb::map({{"hosts", cb::array({cb::map({{"hostId", cb::blob(fresh.host_id)}}),
                                               cb::map({{"hostId", cb::blob(owner.host_id)},
                                                        {"transports", cb::array({cb::text(
                                                                           "velk://127.0.0.1:" +
                                                                           std::to_string(owner.port))})}})})}})}));
}

inline std::string hex_of(const bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Whether a diag text names the byte string (diag writes h'..').
inline bool mentions(const std::string& text, const bytes& b) { return text.find(hex_of(b)) != std::string::npos; }

}  // namespace velk_test
