// What the pool takes from its dials to the other devices of its own
// identity: a device at a loopback address that closes each link right
// after the hello refuses this device, and repeated over a minute that
// makes the suspicion that it was removed; a network that is down (nothing
// listening, nobody answering) or a relay closing a dial proves nothing,
// and neither does a refusal while a device of the identity keeps a link.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../src/identity_ops/identity_ops.h"
#include "e2e/loopback_listener.h"
#include "recording_apps.h"
#include "rpc_fixture.h"
#include "running_link.h"
#include "test_support.h"
#include "velk/core/app/app_registry.h"
#include "velk/core/core.h"
#include "velk/core/events.h"
#include "velk/core/identity_service.h"
#include "velk/core/identity/identity_db.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/net/handshake_format.h"

using namespace velk_test;

namespace {

// Another device of the identity, listening on loopback, that meets every
// dial in one way once the hello has arrived.
class other_device {
 public:
  enum class meets { refusal, answer, silence };

  explicit other_device(meets how) : how_(how) { fcntl(listener_.fd, F_SETFL, O_NONBLOCK); }
  ~other_device() {
    for (const link& l : links_) ::close(l.fd);
  }
  other_device(const other_device&) = delete;
  other_device& operator=(const other_device&) = delete;

  std::string address(const char* scheme = "velk") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(listener_.port);
  }

  void step() {
    for (int fd; (fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) links_.push_back({fd, 0});
    for (link& l : links_) {
      uint8_t chunk[velk_c2c::kHelloSize];
      ssize_t n = l.fd >= 0 ? ::recv(l.fd, chunk, sizeof chunk - l.heard, 0) : -1;
      if (n > 0) l.heard += static_cast<size_t>(n);
      if (l.fd < 0 || l.heard < velk_c2c::kHelloSize || how_ == meets::silence) continue;
      if (how_ == meets::answer) {
        const uint8_t header[2] = {0x01, 0xA0};  // a server reply on its way
        EXPECT_EQ(::send(l.fd, header, sizeof header, MSG_NOSIGNAL), 2);
      }
      ::close(l.fd);
      l.fd = -1;
    }
  }

 private:
  struct link {
    int fd;
    size_t heard;
  };
  meets how_;
  loopback_listener listener_;
  std::vector<link> links_;
};

// A loopback address nothing listens on (free a moment ago).
std::string closed_address() { return "velk://127.0.0.1:" + std::to_string(closed_loopback_port()); }

int silent_sink(velk_connection*, const uint8_t*, size_t length) { return static_cast<int>(length); }

class OwnDeviceDials : public ::testing::Test {
 protected:
  void SetUp() override {
    velk_event_queue_reset();
    core = make_core();
    auto recording = std::make_unique<recording_apps>();
    apps = recording.get();
    core->services.apps = std::move(recording);
    velk_core_connection_pool_init(core.get());
    pool = static_cast<velk_tcp_pool*>(core->services.pool.get());
  }

  // Ann's identity on this core, whose other devices are at these addresses
  // (one host each, ids 7, 8, ...).
  void other_devices_at(const std::vector<std::string>& addresses) {
    velk_identity ann;
    std::memcpy(ann.uid, uid, 32);
    ann.signers[0].has_private_key = 1;
    ann.signer_count = 1;
    ann.has_private_key = 1;
    uint8_t id = 7;
    for (const std::string& address : addresses) {
      velk_host h;
      std::memset(h.host_id, id++, 32);
      velk_copy_text(h.transports[h.transport_count++], kVelkTransportSize, address.c_str());
      ann.hosts.push_back(h);
    }
    velk_identity_store(velk_core_identities(core.get()), &ann);
  }

  // At core second `now`, this device dials each of Ann's other devices
  // and waits until each dial has ended, by its peer or at the setup time.
  void dial_all(uint32_t now, std::vector<other_device*> devices) {
    core->seconds = now;
    ASSERT_GT(pool->connect(uid, uid, nullptr), 0);
    for (int turn = 0; turn < 200 && dialling(); ++turn) {
      velk_poll_set set;
      pool->collect(set);
      ::poll(set.entries().data(), set.entries().size(), 5);
      pool->serve(set);
      for (other_device* d : devices) d->step();
    }
    if (dialling()) pool->check(now + kVelkSetupTimeout + 1);
    ASSERT_FALSE(dialling());
  }
  bool dialling() {
    for (int i = 0; i < kVelkPoolSize; ++i) {
      const velk_connection* c = pool->at(i);
      if (c != nullptr && c->outgoing) return true;
    }
    return false;
  }
  bool suspected() { return pool->own_devices_refuse(uid); }
  // identity.list as the dashboard (an admin app) reads it.
  std::string listed() {
    velk_app_entry dashboard{};
    dashboard.admin = 1;
    server_out().clear();
    velk_rpc_server* server = velk_rpc_server_init(core.get(), server_send);
    velk_rpc_server_req req{server, "identity.list", nullptr, 0, 1, nullptr, &dashboard, nullptr, nullptr, nullptr};
    req.send_context = &req;
    const uint8_t no_args[] = {0x80};
    velk_identity_ops::identity_list(&req, no_args, sizeof no_args);
    velk_rpc_server_destroy(server);
    return server_out().empty() ? std::string() : server_out().back().diag();
  }

  log_capture log;
  std::unique_ptr<velk_core> core;
  recording_apps* apps = nullptr;
  velk_tcp_pool* pool = nullptr;
  uint8_t uid[32] = {0xA1};
};

TEST_F(OwnDeviceDials, ADeviceClosingEveryDialAfterTheHelloMakesTheSuspicion) {
  other_device laptop(other_device::meets::refusal);
  other_devices_at({laptop.address()});
  ASSERT_NO_FATAL_FAILURE(dial_all(100, {&laptop}));
  ASSERT_NO_FATAL_FAILURE(dial_all(130, {&laptop}));
  EXPECT_FALSE(suspected());
  EXPECT_EQ(std::count(apps->signals.begin(), apps->signals.end(), "identity"), 0);
  EXPECT_EQ(listed().find("refusedByOwnDevices"), std::string::npos) << listed();
  ASSERT_NO_FATAL_FAILURE(dial_all(160, {&laptop}));
  EXPECT_TRUE(suspected());
  EXPECT_NE(listed().find("\"refusedByOwnDevices\": true"), std::string::npos) << listed();
  EXPECT_EQ(std::count(apps->signals.begin(), apps->signals.end(), "identity"), 1);
  EXPECT_TRUE(log.contains("refuses this device (check code ")) << log.str();
  EXPECT_TRUE(log.contains("it was probably removed")) << log.str();

  // A link with a device of the identity ends it (and an admin app hears).
  apps->signals.clear();
  velk_connection* link = running_link(pool, uid, uid, silent_sink);
  pool->handshake_complete(link);
  EXPECT_FALSE(suspected());
  EXPECT_EQ(apps->signals, (std::vector<std::string>{"identity"}));
  EXPECT_EQ(listed().find("refusedByOwnDevices"), std::string::npos) << listed();
}

// Dials that meet these, however often over minutes, make no suspicion.
TEST_F(OwnDeviceDials, NoSuspicionFromADownNetworkARelayOrBesideADeviceThatAnswers) {
  struct row {
    const char* what;
    other_device::meets first;
    std::string (*address)(const other_device&);
    bool second_answers;  // a second device that answers its hello
  };
  const auto direct = [](const other_device& d) { return d.address(); };
  const auto relayed = [](const other_device& d) { return d.address("relay"); };
  const auto nothing = [](const other_device&) { return closed_address(); };
  const row rows[] = {
      {"nothing listens at the address", other_device::meets::refusal, nothing, false},
      {"the device never answers", other_device::meets::silence, direct, false},
      {"a relay closes the dial", other_device::meets::refusal, relayed, false},
      {"another device answers", other_device::meets::refusal, direct, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    SetUp();
    other_device first(r.first), second(other_device::meets::answer);
    std::vector<std::string> addresses{r.address(first)};
    if (r.second_answers) addresses.push_back(second.address());
    other_devices_at(addresses);
    for (uint32_t at : {100u, 150u, 200u, 250u}) ASSERT_NO_FATAL_FAILURE(dial_all(at, {&first, &second}));
    EXPECT_FALSE(suspected());
    EXPECT_EQ(std::count(apps->signals.begin(), apps->signals.end(), "identity"), 0);
  }
}

// A device that has just joined: while one device of the identity keeps a
// link with it, the others refusing it have not heard of it yet.
TEST_F(OwnDeviceDials, RefusalsWhileADeviceKeepsALinkCountForNothing) {
  other_device laptop(other_device::meets::refusal);
  other_devices_at({laptop.address()});
  velk_connection* link = running_link(pool, uid, uid, silent_sink);
  std::memset(link->rhid.data(), 9, 32);
  pool->handshake_complete(link);
  for (uint32_t at : {100u, 150u, 200u}) ASSERT_NO_FATAL_FAILURE(dial_all(at, {&laptop}));
  EXPECT_FALSE(suspected());

  // The link ends: the while starts then.
  pool->close(link);
  for (uint32_t at : {210u, 240u}) ASSERT_NO_FATAL_FAILURE(dial_all(at, {&laptop}));
  EXPECT_FALSE(suspected());
  ASSERT_NO_FATAL_FAILURE(dial_all(270, {&laptop}));
  EXPECT_TRUE(suspected());
}

}  // namespace
