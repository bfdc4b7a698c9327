// The STUN server answers a binding request from an independent client with
// the client's own address, and stays silent for anything else.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "velk/ice/stun.h"
#include "velk/ice/stun_server.h"

namespace velk::ice {
namespace {

struct Client {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in self{};
  Client() {
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof self;
    bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
    getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
  }
  ~Client() { close(fd); }
  void send(const uint8_t* d, size_t n, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    sendto(fd, d, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // One answer within `ms`, or an empty vector.
  std::vector<uint8_t> receive(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return {};
    std::vector<uint8_t> b(2048);
    ssize_t n = recv(fd, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }
};

TEST(StunServer, AnswersWithTheClientsAddressAndIgnoresTheRest) {
  auto server = StunServer::start(0, "127.0.0.1");
  ASSERT_TRUE(server.ok());
  uint16_t port = server.value()->port();
  ASSERT_NE(port, 0);
  Client client;

  // Not answered: garbage, a response, an indication, a request with a bad
  // fingerprint. Sent first, so that the answer below proves they were read.
  uint8_t buf[stun::kMaxMessage];
  const uint8_t garbage[] = {1, 2, 3, 4, 5, 6, 7, 8};
  client.send(garbage, sizeof garbage, port);
  for (uint16_t cls : {stun::kClassSuccess, stun::kClassIndication}) {
    stun::Writer w(buf, sizeof buf, stun::kMethodBinding, cls, {});
    client.send(buf, w.finish(), port);
  }
  stun::Writer bad(buf, sizeof buf, stun::kMethodBinding, stun::kClassRequest, {});
  bad.add_fingerprint();
  size_t n = bad.finish();
  buf[n - 1] ^= 1;
  client.send(buf, n, port);

  stun::TransactionId id;
  for (uint8_t i = 0; i < 12; ++i) id.bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  stun::Writer w(buf, sizeof buf, stun::kMethodBinding, stun::kClassRequest, id);
  w.add_fingerprint();
  client.send(buf, w.finish(), port);

  auto answer = client.receive(5000);
  ASSERT_FALSE(answer.empty());
  auto m = stun::parse(answer.data(), answer.size());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cls, stun::kClassSuccess);
  EXPECT_EQ(m->transaction, id);
  EXPECT_TRUE(stun::check_fingerprint(answer.data(), answer.size(), *m));
  ASSERT_TRUE(m->xor_mapped);
  auto& mapped = reinterpret_cast<const sockaddr_in&>(*m->xor_mapped);
  EXPECT_EQ(mapped.sin_addr.s_addr, client.self.sin_addr.s_addr);
  EXPECT_EQ(mapped.sin_port, client.self.sin_port);
  EXPECT_TRUE(client.receive(100).empty()) << "exactly one answer";
}

TEST(StunServer, UnknownRequiredAttributeIsNamedInTheAnswer) {
  auto server = StunServer::start(0, "127.0.0.1");
  ASSERT_TRUE(server.ok());
  Client client;
  uint8_t buf[stun::kMaxMessage];
  stun::Writer w(buf, sizeof buf, stun::kMethodBinding, stun::kClassRequest, {});
  w.add_u32(0x0003, 0);  // CHANGE-REQUEST, which a plain server does not do
  client.send(buf, w.finish(), server.value()->port());
  auto answer = client.receive(5000);
  auto m = stun::parse(answer.data(), answer.size());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cls, stun::kClassError);
  EXPECT_EQ(m->error_code, stun::kErrorUnknownAttribute);
  EXPECT_FALSE(m->xor_mapped);
  // UNKNOWN-ATTRIBUTES names the attribute: its 2-byte value follows the
  // error code attribute.
  bool named = false;
  for (size_t i = stun::kHeaderSize; i + 6 <= answer.size(); i += 2)
    if (answer[i] == 0x00 && answer[i + 1] == 0x0A && answer[i + 4] == 0x00 && answer[i + 5] == 0x03) named = true;
  EXPECT_TRUE(named);
}

TEST(StunServer, TakenPortIsReported) {
  auto first = StunServer::start(0, "127.0.0.1");
  ASSERT_TRUE(first.ok());
  auto second = StunServer::start(first.value()->port(), "127.0.0.1");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), StunServerError::bind);
}

}  // namespace
}  // namespace velk::ice
