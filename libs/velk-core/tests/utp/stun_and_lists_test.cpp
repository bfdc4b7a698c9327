// A core child process: the STUN server of -S answers a binding request that
// this test builds by hand, and the ice.list / utp.list operations.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <regex>

#include "app/app_fixture.h"

namespace velk_test {
namespace {

// Fixed by the STUN standard. It fills bytes 4 to 7 of the header and is also the XOR mask for the
// mapped address.
constexpr uint32_t kMagicCookie = 0x2112A442;

// Owns its descriptor and closes it on destruction, so it is used in place and not copied.
struct udp_socket {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  udp_socket() {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    socklen_t length = sizeof local;
    // The bind left the port at 0, so the kernel chose one. Reading it back gives the test the
    // port that the server's answer must name.
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  }
  ~udp_socket() { ::close(fd); }
  void send_to(uint16_t port, const std::vector<uint8_t>& datagram) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ASSERT_EQ(sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(datagram.size()));
  }
  // Gives nullopt on a timeout as well as on an error. The poll comes first because recv alone
  // would block for as long as no answer came.
  std::optional<std::vector<uint8_t>> receive(int timeout_ms) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    std::vector<uint8_t> buffer(1500);
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }
};

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
// High half first, which is network order: 0x2112A442 goes out as 21 12 A4 42.
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The cast comes before the shift because a uint16_t promotes to int, which a high half of 0x8000
// or more would overflow.
uint32_t get32(const uint8_t* p) { return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2); }

// A binding request (type 0x0001, no attributes) with this transaction id.
std::vector<uint8_t> binding_request(const std::array<uint8_t, 12>& transaction, uint32_t cookie = kMagicCookie) {
  std::vector<uint8_t> b;
  put16(b, 0x0001);
  // The length field leaves out the 20-byte header, so a request without attributes says 0.
  put16(b, 0);
  put32(b, cookie);
  b.insert(b.end(), transaction.begin(), transaction.end());
  return b;
}

struct mapped {
  uint32_t address = 0;  // host order
  uint16_t port = 0;
};

// The XOR-MAPPED-ADDRESS of a binding success answer to `transaction`.
std::optional<mapped> xor_mapped(const std::vector<uint8_t>& m, const std::array<uint8_t, 12>& transaction) {
  // The size test must stay first, since the header reads after it rely on 20 bytes being there.
  if (m.size() < 20 || get16(m.data()) != 0x0101 || get32(m.data() + 4) != kMagicCookie) return std::nullopt;
  if (memcmp(m.data() + 8, transaction.data(), 12) != 0) return std::nullopt;
  size_t end = 20 + get16(m.data() + 2);
  if (end > m.size()) return std::nullopt;
  for (size_t at = 20; at + 4 <= end;) {
    uint16_t type = get16(m.data() + at), length = get16(m.data() + at + 2);
    // With this check passed, a length of 8 guarantees that the reads up to at + 11 stay inside
    // the message.
    if (at + 4 + length > end) return std::nullopt;
    if (type == 0x0020 && length == 8 && m[at + 5] == 0x01) {
      mapped r;
      // The port is masked with the cookie's upper 16 bits: 0xE242 ^ 0x2112 gives 0xC350, port
      // 50000.
      r.port = static_cast<uint16_t>(get16(m.data() + at + 6) ^ (kMagicCookie >> 16));
      r.address = get32(m.data() + at + 8) ^ kMagicCookie;
      return r;
    }
    // Values are padded to four bytes but the length field is not rounded: a length of 5 moves on
    // by 4 + 8 = 12.
    at += 4 + ((length + 3u) & ~3u);
  }
  return std::nullopt;
}

uint16_t stun_port_of(const core_process& core) {
  std::smatch m;
  // The match results point into this string, so it has to outlive them.
  std::string log = core.log();
  if (!std::regex_search(log, m, std::regex("STUN server listening on port (\\d+)"))) return 0;
  return static_cast<uint16_t>(std::stoi(m[1]));
}

class StunServerCore : public unix_core {
 protected:
  void SetUp() override { start({"-S", "0"}); }
};

TEST_F(StunServerCore, AnswersABindingRequestWithTheSendersAddress) {
  // Without this wait the log might not hold the port yet, and stun_port_of would return 0.
  ASSERT_TRUE(core.wait_for_log("STUN server listening on port")) << core.log();
  uint16_t port = stun_port_of(core);
  ASSERT_NE(port, 0) << core.log();
  // -n keeps ICE off; the STUN server runs all the same.
  EXPECT_NE(core.log().find("ICE off (-n)"), std::string::npos);
  EXPECT_NE(core.log().find("uTP initialized (ICE-only mode)"), std::string::npos) << core.log();

  udp_socket client;
  // Malformed datagrams get no answer and do not stop the server.
  std::array<uint8_t, 12> transaction{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  client.send_to(port, binding_request(transaction, 0x01020304));  // wrong cookie
  client.send_to(port, {0x00, 0x01, 0x00});                         // truncated header
  std::vector<uint8_t> overlong = binding_request(transaction);
  overlong[3] = 8;  // announces attributes that are not there
  client.send_to(port, overlong);
  // One wait covers all three datagrams, as a reply to any of them would arrive on this socket.
  EXPECT_FALSE(client.receive(300).has_value());

  for (uint8_t round = 0; round < 2; ++round) {
    // A new id each round, 0xA0 then 0xA1 in front, makes xor_mapped reject a late answer to an
    // earlier request.
    transaction[0] = static_cast<uint8_t>(0xA0 + round);
    client.send_to(port, binding_request(transaction));
    auto answer = client.receive(5000);
    ASSERT_TRUE(answer.has_value());
    auto address = xor_mapped(*answer, transaction);
    ASSERT_TRUE(address.has_value());
    // Both sides are in host order here, while the port in sockaddr_in is in network order and
    // needs ntohs.
    EXPECT_EQ(address->address, INADDR_LOOPBACK);
    EXPECT_EQ(address->port, ntohs(client.local.sin_port));
  }
}

class IceLists : public unix_core {};

TEST_F(IceLists, AdminOnlyAndEmptyWithoutSessions) {
  auto admin = app("dashboard", true);
  EXPECT_EQ(diag(admin->call("ice.list")), R"({"data": [], "ack": 1})");
  EXPECT_EQ(diag(admin->call("utp.list")), R"({"data": [], "ack": 2})");

  auto plain = connect("plain");
  login_result r = plain->login({"notes"}, false);
  ASSERT_EQ(r.status, "pending");
  admin->call("app.approve", cb::array({cb::blob(r.app_id)}));
  ASSERT_EQ(text_at(plain->read_frame().value_or(bytes{}), "auth.status"), "approved");
  plain->read_frame();  // "ready"
  for (const char* op : {"ice.list", "utp.list"}) {
    EXPECT_NE(diag(plain->call(op)).find(R"("code": 403, "msg": "Admin permission required")"), std::string::npos)
        << diag(plain->call(op));
  }
}

}  // namespace
}  // namespace velk_test
