/*
 * Exercises the relay over real loopback TCP sockets, then runs its command-line binary as a child
 * process. Each fixture test gets a fresh server running on its own thread, while the test thread
 * plays every peer: the core that registers, the diallers that want it and the session connections
 * the core opens to fetch them. The usual path is a control hello answered with a session id, a
 * link hello that makes ':' appear on the control socket, then a session hello carrying that id,
 * which joins the two connections. Keep-alive dots share the control socket with those signals, so
 * tests must skip them.
 */
#include "relay_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "velk/core/net/handshake_format.h"

namespace {

using bytes = std::vector<uint8_t>;

// A relay on a loopback port, served by a thread of the test.
class relay_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    velk_relay_server::options o;
    // Short enough that several keep-alives fit inside the 3000 ms that take() waits by default.
    o.keepalive_ms = 200;
    server_ = std::make_unique<velk_relay_server>(o);
    // Port 0 lets the system pick a free port, which dial() reads back through port(). Listening
    // before the thread starts means a test can connect at once.
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
    thread_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    // join() waits for run() to return, so the stop has to come first.
    server_->stop();
    thread_.join();
  }

  int dial() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(server_->port());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // TearDown closes everything listed here, so a test that closes a socket itself must also
    // remove it from the list.
    fds_.push_back(fd);
    return fd;
  }
  static void put(int fd, const bytes& b) { ASSERT_EQ(::send(fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size())); }
  // Exactly n bytes within 3 s; fewer when the relay closes or time runs out.
  static bytes take(int fd, size_t n, int timeout_ms = 3000) {
    bytes got;
    while (got.size() < n) {
      // The timeout applies to each wait, so it starts again whenever data arrives.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) break;
      uint8_t chunk[4096];
      // Capping the read at what is still missing leaves later bytes in the socket for the next
      // take(), which lets tests read control signals one by one.
      ssize_t r = ::recv(fd, chunk, std::min(sizeof chunk, n - got.size()), 0);
      if (r <= 0) break;
      got.insert(got.end(), chunk, chunk + r);
    }
    return got;
  }
  static bool closed_by_relay(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) <= 0) return false;
    uint8_t b;
    // Only an orderly end of stream counts: a timeout, a data byte or a receive error all give
    // false.
    return ::recv(fd, &b, 1, 0) == 0;
  }

  static bytes control_hello(uint8_t uid, uint8_t host) {
    bytes b{'V', '.', velk_relay::kTypeControl};
    b.insert(b.end(), 32, uid);
    b.insert(b.end(), 32, host);
    return b;
  }
  // The 131-byte link hello of a dialler for (server uid, server host).
  static bytes link_hello(uint8_t uid, uint8_t host, uint8_t tag) {
    bytes b{'V', '.', 0x12};
    b.insert(b.end(), 32, uid);
    b.insert(b.end(), 32, host);
    // 3 + 32 + 32 + 64 = 131 bytes, so the last byte of a forwarded hello is the tag.
    b.insert(b.end(), 64, tag);  // client uid and signer: tells diallers apart
    return b;
  }
  // Registers a core; returns the control socket and its session id.
  std::pair<int, bytes> register_core(uint8_t uid, uint8_t host) {
    int fd = dial();
    put(fd, control_hello(uid, host));
    return {fd, take(fd, velk_relay::kSessionIdSize)};
  }
  int open_session(const bytes& session) {
    int fd = dial();
    bytes hello{'V', '.', velk_relay::kTypeSession};
    hello.insert(hello.end(), session.begin(), session.end());
    put(fd, hello);
    return fd;
  }

  std::unique_ptr<velk_relay_server> server_;
  std::thread thread_;
  std::vector<int> fds_;
};

TEST_F(relay_fixture, ControlHelloGetsSessionIdThenKeepAlives) {
  auto [control, session] = register_core(1, 2);
  ASSERT_EQ(session.size(), velk_relay::kSessionIdSize);
  EXPECT_EQ(take(control, 2), (bytes{'.', '.'}));
  auto [other, other_session] = register_core(1, 3);
  EXPECT_NE(other_session, session);
}

TEST_F(relay_fixture, DiallerIsJoinedToTheSessionConnection) {
  auto [control, session] = register_core(7, 8);
  int dialler = dial();
  bytes hello = link_hello(7, 8, 0xAA);
  put(dialler, hello);
  // Skips keep-alives until something else arrives. A timeout yields an empty result, which also
  // ends the loop and fails the assertion below.
  bytes signal = take(control, 1);
  while (signal == bytes{'.'}) signal = take(control, 1);
  ASSERT_EQ(signal, bytes{':'});

  int joined = open_session(session);
  EXPECT_EQ(take(joined, hello.size()), hello);  // the buffered hello comes first
  put(joined, {1, 2, 3});
  EXPECT_EQ(take(dialler, 3), (bytes{1, 2, 3}));
  // Far larger than the 4096-byte chunk in take(), so the payload has to be reassembled from many
  // reads.
  bytes big(200000, 0x5A);
  put(dialler, big);
  EXPECT_EQ(take(joined, big.size()), big);
  // One side's end ends the other.
  ::close(joined);
  fds_.erase(std::find(fds_.begin(), fds_.end(), joined));
  EXPECT_TRUE(closed_by_relay(dialler));
}

TEST_F(relay_fixture, HostIdZeroReachesAnyHostAndOldestDiallerGoesFirst) {
  auto [control, session] = register_core(4, 9);
  int first = dial();
  put(first, link_hello(4, 0, 0x01));
  int second = dial();
  put(second, link_hello(4, 0, 0x02));
  // Dots may fall between the two ':' signals, so everything is collected until both have been
  // seen; the size check ends the loop if the relay goes quiet.
  bytes signals;
  while (std::count(signals.begin(), signals.end(), ':') < 2) {
    bytes b = take(control, 1);
    ASSERT_EQ(b.size(), 1u);
    signals.push_back(b[0]);
  }
  // The same session id is used twice, and each connection collects one waiting dialler: tag 0x01
  // first, then 0x02.
  int s1 = open_session(session);
  EXPECT_EQ(take(s1, 131).back(), 0x01);
  int s2 = open_session(session);
  EXPECT_EQ(take(s2, 131).back(), 0x02);
}

TEST_F(relay_fixture, UnroutableConnectionsAreClosed) {
  // The control socket stays open until TearDown, so uid 5 with host 5 is registered throughout.
  // That makes the second row fail on its host alone, while the first already fails on its uid.
  register_core(5, 5);
  struct row {
    const char* what;
    bytes hello;
  };
  bytes unknown_session{'V', '.', velk_relay::kTypeSession};
  unknown_session.insert(unknown_session.end(), 10, 0xEE);
  const row rows[] = {
      {"no core of that uid", link_hello(6, 0, 1)},
      {"no core of that host", link_hello(5, 6, 1)},
      {"session nobody waits for", unknown_session},
      {"not a velk hello", bytes{'G', 'E', 'T', ' ', '/'}},
      {"unknown type", bytes{'V', '.', 0x55, 0, 0}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    int fd = dial();
    put(fd, r.hello);
    EXPECT_TRUE(closed_by_relay(fd));
  }
}

TEST(RelayTool, HelpSaysItIsATestDouble) {
  FILE* out = popen(VELK_RELAY_BINARY " --help", "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char line[256];
  while (fgets(line, sizeof line, out) != nullptr) text += line;
  // Zero means the child exited normally with status 0, so asking for help must not count as an
  // error.
  EXPECT_EQ(pclose(out), 0);
  EXPECT_NE(text.find("HOST:PORT"), std::string::npos);
  EXPECT_NE(text.find("TEST relay"), std::string::npos);
  EXPECT_NE(text.find("NOT a production"), std::string::npos);
}

TEST(RelayTool, RefusesABadEndpoint) {
  // In turn: no port, an address of three parts, a port above 65535 and a port that is not a
  // number.
  for (const char* arg : {"localhost", "1.2.3:9", "127.0.0.1:70000", "127.0.0.1:x"}) {
    std::string cmd = std::string(VELK_RELAY_BINARY " ") + arg + " 2>/dev/null";
    EXPECT_NE(system(cmd.c_str()), 0) << arg;
  }
}

}  // namespace
