// A flood of unauthenticated connections against a listening core: idle ones
// from many addresses and slow hellos sent byte by byte. Honest peers still
// get in during the flood, apps are served throughout, and the flood is gone
// once the hello time has passed. Runs for the hello time in real time.
#include <fcntl.h>

#include "e2e_fixture.h"
#include "test_peer.h"

namespace velk_test {
namespace {

// A TCP connection to the core from 127.0.0.<last>; -1 when refused.
int connect_from(uint8_t last, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7F000000u | last);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// The core has closed it (end of stream or reset).
bool ended(int fd) {
  uint8_t byte;
  ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

int count_ended(const std::vector<int>& fds) {
  int n = 0;
  for (int fd : fds) n += ended(fd) ? 1 : 0;
  return n;
}

TEST(E2eFlood, HonestPeersGetInAndTheFloodIsGoneAfterTheHelloTime) {
  node a, b;
  a.start(31);
  b.start(32);
  a.make_identity("Ann");
  b.make_identity("Bob");
  bytes b_doc = cb::map({{"uid", cb::blob(b.uid)},
                         {"name", cb::text("Bob")},
                         {"signers", cb::array({cb::map({{"pubkey", cb::blob(b.pubkey)}})})},
                         {"hosts", cb::array({cb::map({{"host_id", cb::blob(b.host_id)},
                                                       {"transports", cb::array({cb::text(
                                                                          "velk://127.0.0.1:" +
                                                                          std::to_string(b.port))})}})})}});
  bytes a_doc = cb::map({{"uid", cb::blob(a.uid)},
                         {"name", cb::text("Ann")},
                         {"signers", cb::array({cb::map({{"pubkey", cb::blob(a.pubkey)}})})}});
  a.admin->call("identity.contact.import", cb::array({cb::blob(b_doc)}));
  a.admin->call("identity.contact.add", cb::array({cb::blob(a.uid), cb::blob(b.uid)}));
  b.admin->call("identity.contact.import", cb::array({cb::blob(a_doc)}));
  b.admin->call("identity.contact.add", cb::array({cb::blob(b.uid), cb::blob(a.uid)}));
  peer_keys honest_keys(51);
  bytes honest_uid(32, 0x4F);
  b.admin->call("identity.contact.import",
                cb::array({cb::blob(cb::map({{"uid", cb::blob(honest_uid)},
                                             {"name", cb::text("honest")},
                                             {"signers", cb::array({cb::map({{"pubkey",
                                                                              cb::blob(bytes(honest_keys.pub,
                                                                                             honest_keys.pub + 32))}})})}}))}));
  b.admin->call("identity.contact.add", cb::array({cb::blob(b.uid), cb::blob(honest_uid)}));

  // 300 idle connections: 25 from 127.0.0.2 (all but 8 closed at once),
  // then 8 from each of 40 more addresses, past the pool's 100 slots.
  std::vector<int> idle;
  for (int i = 0; i < 25; ++i) idle.push_back(connect_from(2, b.port));
  for (uint8_t source = 3; source < 3 + 40 && idle.size() < 300; ++source) {
    for (int i = 0; i < 8 && idle.size() < 300; ++i) idle.push_back(connect_from(source, b.port));
  }
  // Eight slow hellos from one more address, a byte every 300 ms.
  std::vector<int> slow;
  for (int i = 0; i < 8; ++i) slow.push_back(connect_from(200, b.port));
  ASSERT_TRUE(wait_until([&] { return b.proc.log().find("Too many unfinished connections from 127.0.0.2") !=
                                      std::string::npos; }))
      << b.proc.log();
  EXPECT_TRUE(wait_until([&] { return b.proc.log().find("closing the oldest unfinished incoming") != std::string::npos; }))
      << b.proc.log();

  // During the flood: an honest peer's hello is answered and its handshake
  // completes, a contact core's link comes up, and apps are served.
  test_peer honest(honest_uid, honest_keys, honest_keys);
  honest.know(b.uid, b.pubkey);
  EXPECT_TRUE(honest.handshake(b.port, b.uid, b.host_id, false)) << b.proc.log();
  a.admin->call("connection.connect", cb::array({cb::blob(a.uid), cb::blob(b.uid)}));
  EXPECT_TRUE(wait_until([&] {
    return text_at(a.admin->call("connection.list"), "data.0.protocolState") == "velk_running";
  })) << a.proc.log() << b.proc.log();
  EXPECT_EQ(text_at(b.admin->call("version"), "data").empty(), false);

  const uint8_t hello[velk_c2c::kHelloSize] = {'V', '.', 0x12};
  for (size_t sent = 0; sent < 40; ++sent) {
    for (int fd : slow) (void)!::send(fd, hello + sent, 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    honest.pump(0);
  }
  // Past the hello time: the flood and the slow hellos are gone, the honest
  // links stay.
  EXPECT_TRUE(wait_until([&] { return count_ended(slow) == static_cast<int>(slow.size()); }));
  EXPECT_TRUE(wait_until([&] { return count_ended(idle) == static_cast<int>(idle.size()); }));
  EXPECT_NE(b.proc.log().find("Hello timeout (10s)"), std::string::npos);
  EXPECT_TRUE(honest.answers_ping()) << b.proc.log();
  std::string pool = diag(b.admin->call("connection.pool"));
  EXPECT_NE(pool.find("\"state\": \"connected\""), std::string::npos) << pool;
  EXPECT_EQ(pool.find("\"state\": \"in_making\""), std::string::npos) << pool;
  for (int fd : idle) ::close(fd);
  for (int fd : slow) ::close(fd);
}

}  // namespace
}  // namespace velk_test
