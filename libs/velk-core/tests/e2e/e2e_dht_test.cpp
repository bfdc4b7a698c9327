// A running core's DHT port on 127.0.0.1 under hostile datagrams, and the
// dht.* operations' answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "e2e_fixture.h"

namespace velk_test {
namespace {

// Sends hand-written datagrams to a running core's DHT port and checks by replies, pings and admin
// operations what the core holds afterwards. The port is taken from the core's log, 0 meaning it
// was not found. raw_peer moves the bytes over UDP, and the string builders write bencoded queries
// that a row can break at one chosen place. Storing a value takes three steps in order:
// get_mutable, the token out of its reply, put_mutable with that token from the same socket. The
// second test stays on the admin link and follows the DHT's state from unstarted to bootstrapping.
uint16_t dht_port_of(const core_process& proc) {
  if (!proc.wait_for_log("DHT socket bound to UDP port")) return 0;
  std::smatch m;
  std::string log = proc.log();
  if (!std::regex_search(log, m, std::regex("DHT socket bound to UDP port (\\d+)"))) return 0;
  return static_cast<uint16_t>(std::stoi(m[1]));
}

// A raw UDP peer on 127.0.0.1 that speaks to the core byte for byte.
struct raw_peer {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in core{};
  explicit raw_peer(uint16_t port) {
    core.sin_family = AF_INET;
    core.sin_port = htons(port);
    core.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~raw_peer() { close(fd); }
  void send(const std::string& d) const {
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&core), sizeof core);
  }
  // An empty optional means silence or an error, while a datagram of zero bytes comes back as an
  // empty string, so callers can tell the two apart.
  std::optional<std::string> receive(int timeout_ms = 2000) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, static_cast<size_t>(n)));
  }
  // The reply to our query with transaction id `tid`, skipping the core's
  // own queries (it learns us as a node and searches through us).
  std::optional<std::string> reply_to(const std::string& tid) const {
    for (int i = 0; i < 20; ++i) {
      auto d = receive();
      if (!d) return std::nullopt;
      if (d->find("1:t" + std::to_string(tid.size()) + ":" + tid) != std::string::npos &&
          d->find("1:y1:r") != std::string::npos) {
        return d;
      }
    }
    return std::nullopt;
  }
  // Nothing more comes within a short while.
  void drain() const {
    while (receive(50)) {
    }
  }
};

std::string id_of(char fill) { return "2:id32:" + std::string(32, fill); }
// Bencode wants dictionary keys in sorted order, so the builders write a, q, t, y outside and, in
// put_mutable, blob, id, seq, target, token inside. Keep that order when adding a key, or an
// honest query becomes a malformed one.
std::string ping(char fill, const std::string& tid = "aa") {
  return "d1:ad" + id_of(fill) + "e1:q4:ping1:t" + std::to_string(tid.size()) + ":" + tid + "1:y1:qe";
}
std::string get_mutable(char fill, const std::string& target) {
  return "d1:ad" + id_of(fill) + "6:target32:" + target + "e1:q11:get_mutable1:t2:gm1:y1:qe";
}
std::string put_mutable(char fill, const std::string& target, uint64_t seq, const std::string& blob,
                        const std::string& token) {
  return "d1:ad4:blob" + std::to_string(blob.size()) + ":" + blob + id_of(fill) + "3:seqi" + std::to_string(seq) +
         "e6:target32:" + target + "5:token" + std::to_string(token.size()) + ":" + token +
         "e1:q11:put_mutable1:t2:pm1:y1:qe";
}
// The 8-byte token in a get_mutable reply.
std::string token_in(const std::string& reply) {
  size_t at = reply.find("5:token8:");
  return at == std::string::npos ? "" : reply.substr(at + 9, 8);
}

TEST(E2eDht, HostileDatagramsAreDroppedAndHonestQueriesStillAnswered) {
  node a;
  a.extra = {"-d", "0"};
  a.start(21);
  uint16_t port = dht_port_of(a.proc);
  ASSERT_GT(port, 0) << a.proc.log();
  raw_peer peer(port);
  raw_peer other(port);  // a second address whose token the first must not reuse

  const std::string target(32, 'T');
  peer.send(get_mutable('p', target));
  auto reply = peer.reply_to("gm");
  ASSERT_TRUE(reply) << a.proc.log();
  const std::string token = token_in(*reply);
  ASSERT_EQ(token.size(), 8u) << *reply;
  // Sequence 5 is the mark for the rows below: 4 and 5 must not replace it, while the rows with 9
  // are newer and have to be refused for their token or size. Each put fills its blob with a
  // letter of its own, so the final check shows which one was kept.
  peer.send(put_mutable('p', target, 5, std::string(100, 'b'), token));
  ASSERT_TRUE(peer.reply_to("pm"));
  peer.drain();

  // 70 bytes come before the run of 'l', so the row's cut at 2,000 bytes leaves 1,930 lists opened
  // one inside the other and none closed.
  const std::string deep = "d1:ad" + id_of('p') + "e1:q4:ping1:t2:aa1:y1:q1:x" + std::string(5000, 'l');
  // Rows hold a pointer to their sender because raw_peer must not be copied.
  const struct {
    const char* what;
    std::string datagram;
    const raw_peer* from;
  } hostile[] = {
      {"truncated bencode", ping('p').substr(0, 20), &peer},
      {"truncated id", "d1:ad2:id32:abc", &peer},
      {"huge length", "d1:ad2:id99999999999999999999:x1:q4:ping1:t2:aa1:y1:qe", &peer},
      {"huge blob length", "d1:ad4:blob4294967295:x" + id_of('p') + "e1:q11:put_mutable1:y1:qe", &peer},
      {"deep nesting", deep.substr(0, 2000), &peer},
      {"wrong types", "d1:ai5e1:q4:ping1:ti1e1:y1:qe", &peer},
      {"not a dictionary", "l4:pinge", &peer},
      {"empty", "", &peer},
      {"zero id", ping(0), &peer},
      {"forged token", put_mutable('p', target, 9, std::string(100, 'f'), "forgedtk"), &peer},
      {"token of another address", put_mutable('o', target, 9, std::string(100, 'f'), token), &other},
      {"old sequence", put_mutable('p', target, 4, std::string(100, 'o'), token), &peer},
      {"equal sequence", put_mutable('p', target, 5, std::string(100, 'e'), token), &peer},
      {"oversized blob", put_mutable('p', target, 9, std::string(1153, 'z'), token), &peer},
  };
  for (const auto& h : hostile) {
    h.from->send(h.datagram);
    // Late answers are cleared first, and the honest ping uses the id "hh", which no row uses, so
    // an answer to the row's own datagram cannot pass for the ping's.
    h.from->drain();
    // The core still answers an honest ping from the same address.
    peer.send(ping('p', "hh"));
    EXPECT_TRUE(peer.reply_to("hh")) << h.what << "\n" << a.proc.log();
  }
  ASSERT_TRUE(a.proc.running());

  // The first honest put is what the core holds: seq 5, 100 bytes.
  bytes list = a.admin->call("dht.mutable.list");
  EXPECT_EQ(int_at(list, "data.count"), 1) << diag(list);
  EXPECT_EQ(bytes_at(list, "data.items.0.target"), bytes(32, 'T')) << diag(list);
  EXPECT_EQ(int_at(list, "data.items.0.seq"), 5) << diag(list);
  EXPECT_EQ(int_at(list, "data.items.0.blobLen"), 100) << diag(list);
  // Reading through the other socket shows that the value is served to a node that did not store
  // it.
  other.send(get_mutable('o', target));
  auto held = other.reply_to("gm");
  ASSERT_TRUE(held);
  EXPECT_NE(held->find("4:blob100:" + std::string(100, 'b')), std::string::npos) << *held;
}

TEST(E2eDht, OperationsAnswerWithTheStateAndRefuseBadArguments) {
  node a;
  a.start(22);
  // int_at gives an empty optional when there is no code, which equals no number, so an answer
  // without an error fails the comparison.
  auto code = [](const bytes& frame) { return int_at(frame, "data.code"); };
  bytes status = a.admin->call("dht.status");
  EXPECT_EQ(text_at(status, "data.state"), "uninit") << diag(status);
  EXPECT_EQ(int_at(status, "data.goodNodes"), 0);
  EXPECT_EQ(code(a.admin->call("dht.search", cb::array({cb::blob(32, 1)}))), 500);
  // The three refusals cover a port of 0, a number in place of the host and a missing port; the
  // state is read again afterwards because a refused call must not start the DHT.
  EXPECT_EQ(code(a.admin->call("dht.bootstrap", cb::array({cb::text("127.0.0.1"), cb::uint(0)}))), 307);
  EXPECT_EQ(code(a.admin->call("dht.bootstrap", cb::array({cb::uint(1), cb::uint(1)}))), 307);
  EXPECT_EQ(code(a.admin->call("dht.bootstrap", cb::array({cb::text("127.0.0.1")}))), 307);
  EXPECT_EQ(text_at(a.admin->call("dht.status"), "data.state"), "uninit");  // nothing started

  // Bootstrapping starts the DHT on a port of the system's choice.
  bytes started = a.admin->call("dht.bootstrap", cb::array({cb::text("127.0.0.1"), cb::uint(9)}));
  EXPECT_EQ(diag(started).find("\"success\": true") != std::string::npos, true) << diag(started);
  EXPECT_EQ(text_at(a.admin->call("dht.status"), "data.state"), "bootstrapping");
  EXPECT_EQ(code(a.admin->call("dht.search", cb::array({cb::blob(32, 1)}))), 500);  // not ready
  bytes list = a.admin->call("dht.mutable.list");
  EXPECT_EQ(int_at(list, "data.count"), 0) << diag(list);
}

}  // namespace
}  // namespace velk_test
