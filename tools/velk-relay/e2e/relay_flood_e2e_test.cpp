// Anyone who reaches the relay can make a core open sessions: a flood of
// diallers that send a hello and then trickle their key exchange, each
// under a made-up uid, holds no more than the relay's quota of slots. An honest contact still links through the
// relay, and the core's own dials still go out. Real time, a few seconds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "cbor_diag.h"
#include "relay_cores.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/net/handshake_format.h"

namespace velk_test {
namespace {

using steady = std::chrono::steady_clock;

// A dialler at the relay asking for `core`'s identity with a contact-request
// hello (no identity of its own to check), then the first byte of its key
// exchange; the rest never comes in this test.
int trickling_dialler(uint16_t relay_port, const relay_device& core, uint8_t fill) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(relay_port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  bytes hello{'V', '.', 0x13};
  hello.insert(hello.end(), core.uid.begin(), core.uid.end());
  hello.insert(hello.end(), core.host_id.begin(), core.host_id.end());
  bytes own(32, fill);
  own[0] = 0xF1;
  hello.insert(hello.end(), own.begin(), own.end());
  hello.insert(hello.end(), own.begin(), own.end());  // signer id: not checked on a contact request
  hello.push_back(0x01);                              // first byte of the 386-byte public value
  (void)!::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
  return fd;
}

// Rows of connection.pool in `state`.
int pool_rows(app_client& admin, const std::string& state) {
  std::string text = diag(admin.call("connection.pool"));
  int n = 0;
  for (size_t at = text.find("\"" + state + "\""); at != std::string::npos; at = text.find("\"" + state + "\"", at + 1)) ++n;
  return n;
}

// A running link to `ruid` in connection.list.
bool linked(app_client& admin, const bytes& ruid) {
  bytes list = admin.call("connection.list");
  for (int i = 0; i < 100; ++i) {
    std::string row = "data." + std::to_string(i);
    bytes r = bytes_at(list, (row + ".ruid").c_str());
    if (r.empty()) return false;
    if (r == ruid && text_at(list, (row + ".protocolState").c_str()) == "velk_running") return true;
  }
  return false;
}

// Milliseconds until `done` holds, or -1 after `limit_ms`.
long long millis_until(const std::function<bool()>& done, int limit_ms) {
  auto start = steady::now();
  while (steady::now() - start < std::chrono::milliseconds(limit_ms)) {
    if (done()) return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return -1;
}

void befriend(relay_device& from, const relay_device& to, const std::string& transport) {
  from.admin->call("identity.contact.import",
                   cb::array({cb::blob(identity_doc(to.uid, "peer", {to.pubkey}, to.host_id, transport))}));
  from.admin->call("identity.contact.add", cb::array({cb::blob(from.uid), cb::blob(to.uid)}));
}

TEST(RelayFlood, HonestContactAndOwnDialsGetThroughATricklingFlood) {
  test_relay relay;
  ASSERT_TRUE(relay.ready()) << relay.log();
  relay_device a, b, c;
  ASSERT_TRUE(a.start(relay.endpoint(), "Ada", 1)) << a.core->log();
  ASSERT_TRUE(b.start(relay.endpoint(), "Bo", 2)) << b.core->log();
  ASSERT_TRUE(c.start(relay.endpoint(), "Cy", 3)) << c.core->log();
  const std::string via = "relay://" + relay.endpoint();
  befriend(a, b, via);
  befriend(b, a, via);
  befriend(a, c, "velk://127.0.0.1:" + std::to_string(c.port));
  befriend(c, a, via);

  // 120 diallers, more than the pool's 100 slots, each holding its session
  // in the key exchange, each under a uid of its own.
  const uint16_t relay_port = static_cast<uint16_t>(std::stoi(relay.endpoint().substr(relay.endpoint().find(':') + 1)));
  const auto start = steady::now();
  std::vector<int> flood;
  for (int i = 0; i < 120; ++i) flood.push_back(trickling_dialler(relay_port, a, static_cast<uint8_t>(i)));
  // Every dialler has its key-exchange reply or lost its session to a newer
  // one: the relay's sessions were opened in turn, whatever they claimed.
  std::vector<size_t> got(flood.size(), 0);
  int replied = 0;
  auto settled = [&] {
    bool all = true;
    replied = 0;
    for (size_t i = 0; i < flood.size(); ++i) {
      if (flood[i] < 0 || got[i] == SIZE_MAX) continue;
      uint8_t buffer[512];
      ssize_t n = ::recv(flood[i], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        got[i] = SIZE_MAX;  // closed
      } else if (n > 0) {
        got[i] += static_cast<size_t>(n);
      }
      if (got[i] != SIZE_MAX && got[i] < velk_c2c::kServerReplySize) all = false;
      if (got[i] != SIZE_MAX && got[i] >= velk_c2c::kServerReplySize) ++replied;
    }
    return all;
  };
  ASSERT_GE(millis_until(settled, 30000), 0) << a.core->log();
  const long long took = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count();
  // The relay is one source: its quota of unfinished sessions, full.
  const int held = pool_rows(*a.admin, "in_making");
  EXPECT_EQ(held, kVelkMaxUnfinishedPerSource) << diag(a.admin->call("connection.pool"));

  b.admin->call("connection.connect", cb::array({cb::blob(b.uid), cb::blob(a.uid)}));
  const long long honest_ms = millis_until([&] { return linked(*b.admin, a.uid) && linked(*a.admin, b.uid); }, 5000);
  EXPECT_GE(honest_ms, 0) << "the honest contact did not link through the relay within 5 s\n"
                          << diag(a.admin->call("connection.pool")) << a.core->log();

  a.admin->call("connection.connect", cb::array({cb::blob(a.uid), cb::blob(c.uid)}));
  const long long own_ms = millis_until([&] { return linked(*a.admin, c.uid); }, 5000);
  EXPECT_GE(own_ms, 0) << "the core's own dial did not go out\n" << a.core->log();

  const int still_held = pool_rows(*a.admin, "in_making");
  EXPECT_LE(still_held, kVelkMaxUnfinishedPerSource);
  std::printf("relay flood: all 120 diallers served in turn in %lld ms, %d sessions held (%d flood diallers still "
              "in the key exchange); honest contact linked in %lld ms, own dial in %lld ms\n",
              took, held, replied, honest_ms, own_ms);
  for (int fd : flood) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace
}  // namespace velk_test
