// Two cores on one veth LAN inside namespaces this test makes: they hear each
// other's announcements, contacts connect at once over TCP, and
// nearby.contactRequest starts a link to a heard core.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "app_client.h"
#include "cbor_build.h"
#include "cbor_diag.h"
#include "core_process.h"
#include "lan_pair.h"

namespace velk_test {
namespace {

using clock_type = std::chrono::steady_clock;

std::string diag(const bytes& b) { return cbor_diag::of(b); }

// A core inside a namespace, with local discovery on (no -l, no -b) and
// nothing outside (-n); its app socket lies in the shared filesystem.
class lan_core {
 public:
  lan_core(const lan_pair& lan, int side) {
    char pattern[] = "/tmp/velk-lan-XXXXXX";
    dir_ = mkdtemp(pattern);
    std::string binary = core_process::core_binary();
    std::string transport = "unix:" + socket_path();
    std::string ns = lan.ns(side);
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(127);
      int log = ::open("core.log", O_CREAT | O_WRONLY | O_TRUNC, 0600);
      dup2(log, 1);
      dup2(log, 2);
      execlp("ip", "ip", "netns", "exec", ns.c_str(), binary.c_str(), "-n", "-p", "0", "-t", transport.c_str(),
             nullptr);
      _exit(127);
    }
  }
  ~lan_core() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string socket_path() const { return dir_ + "/s.sock"; }
  std::string log() const {
    std::ifstream in(dir_ + "/core.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Logs in an admin app and creates an identity.
  void set_up(const std::string& name, uint8_t seed) {
    for (int i = 0; i < 500 && log().find("App transport: unix:") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int fd = app_client::connect_unix(socket_path());
    ASSERT_GE(fd, 0) << log();
    admin = std::make_unique<app_client>(fd, fd, "dashboard", bytes(32, seed));
    ASSERT_EQ(admin->login({"velk"}, true).status, "approved") << log();
    host_id = bytes_at(admin->call("host.get"), "data.hid");
    uid = bytes_at(admin->call("identity.create", cb::array({cb::text(name)})), "data.uid");
    pubkey = bytes_at(admin->call("identity.export", cb::array({cb::blob(uid)})), "data.signers.0.pubkey");
    ASSERT_EQ(uid.size(), 32u);
  }

  std::unique_ptr<app_client> admin;
  bytes host_id, uid, pubkey;

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

bytes contact_doc(const lan_core& c, const std::string& name) {
  return cb::map({{"uid", cb::blob(c.uid)},
                  {"name", cb::text(name)},
                  {"signers", cb::array({cb::map({{"pubkey", cb::blob(c.pubkey)}})})}});
}

// Polls `op` until `done(reply)` or the deadline; the last reply.
template <typename Done>
bytes poll_until(app_client& admin, const char* op, Done done, std::chrono::milliseconds limit) {
  auto end = clock_type::now() + limit;
  bytes reply;
  do {
    reply = admin.call(op);
    if (done(reply)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (clock_type::now() < end);
  return reply;
}

TEST(NearbyLan, CoresHearEachOtherAndContactsConnectAtOnce) {
  lan_pair lan;
  if (!lan.ready()) GTEST_SKIP() << lan.why();
  lan_core a(lan, 0), b(lan, 1);
  a.set_up("Ada", 1);
  b.set_up("Bo", 2);

  // Each lists the other within 6 s (announced at creation and every 5 s).
  auto started = clock_type::now();
  for (auto [me, other, address] : {std::tuple{&a, &b, lan.address(1)}, std::tuple{&b, &a, lan.address(0)}}) {
    bytes list = poll_until(
        *me->admin, "nearby.list", [&](const bytes& r) { return bytes_at(r, "data.0.ruid") == other->uid; },
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::milliseconds(6000) -
                                                              (clock_type::now() - started)));
    ASSERT_EQ(bytes_at(list, "data.0.ruid"), other->uid) << diag(list) << me->log();
    EXPECT_EQ(text_at(list, "data.0.type"), "local");
    EXPECT_EQ(bytes_at(list, "data.0.rhid"), other->host_id);
    EXPECT_EQ(bytes_at(list, "data.0.pubkey"), other->pubkey);
    EXPECT_EQ(text_at(list, "data.0.transports.0").rfind("velk://" + address + ":", 0), 0u) << diag(list);
    EXPECT_TRUE(bytes_at(list, "data.1.ruid").empty()) << "own announcements are not listed: " << diag(list);
  }

  // A contact request to a heard core starts a link to it.
  bytes asked = a.admin->call("nearby.contactRequest", cb::array({cb::blob(a.uid), cb::blob(b.uid), cb::blob(b.host_id)}));
  EXPECT_EQ(diag(asked).find("\"data\": true") != std::string::npos, true) << diag(asked);
  bytes missing = a.admin->call("nearby.contactRequest", cb::array({cb::blob(a.uid), cb::blob(a.uid), cb::blob(b.host_id)}));
  EXPECT_NE(diag(missing).find("Nearby entry not found."), std::string::npos) << diag(missing);
  bytes pool = a.admin->call("connection.pool");
  EXPECT_EQ(bytes_at(pool, "data.0.ruid"), b.uid) << diag(pool);
  a.admin->call("connection.disconnectAll");

  // As contacts, the next announcement connects them over TCP at once.
  a.admin->call("identity.contact.import", cb::array({cb::blob(contact_doc(b, "Bo"))}));
  a.admin->call("identity.contact.add", cb::array({cb::blob(a.uid), cb::blob(b.uid)}));
  b.admin->call("identity.contact.import", cb::array({cb::blob(contact_doc(a, "Ada"))}));
  b.admin->call("identity.contact.add", cb::array({cb::blob(b.uid), cb::blob(a.uid)}));
  for (lan_core* side : {&a, &b}) {
    bytes links = poll_until(
        *side->admin, "connection.list",
        [](const bytes& r) { return text_at(r, "data.0.protocolState") == "velk_running"; },
        std::chrono::milliseconds(8000));
    ASSERT_EQ(text_at(links, "data.0.protocolState"), "velk_running") << diag(links) << side->log();
    EXPECT_NE(diag(links).find("\"relay\": false"), std::string::npos) << diag(links);
  }

  EXPECT_EQ(diag(a.admin->call("nearby.clear")).find("true") != std::string::npos, true);
  EXPECT_NE(diag(a.admin->call("nearby.list")).find("\"data\": []"), std::string::npos);
}

}  // namespace
}  // namespace velk_test
