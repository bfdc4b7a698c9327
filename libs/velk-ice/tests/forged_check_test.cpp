// Checks that do not prove knowledge of our password, name someone else or
// skip the fingerprint get no answer, and their sender cannot pass data.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "agent_fixture.h"
#include "velk/ice/description.h"
#include "velk/ice/stun.h"

namespace velk::ice::test {
namespace {

// Plays a remote peer with a bare UDP socket against a real agent. The agent gathers first, since
// its own description supplies the address, ufrag and password that the requests are built from.
// Three flawed requests and a stray datagram go out before one correct request, and the tag in the
// transaction id shows which request an answer belongs to.
struct Peer {
  // Non-blocking because recv is called inside the condition given to serve, where waiting would
  // keep the agent from running.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  Peer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Peer() { close(fd); }
};

TEST(IceSecurity, ForgedChecksAreIgnored) {
  AgentConfig cfg;
  cfg.bind_address = "127.0.0.1";
  Recorder rec;
  auto made = Agent::create(cfg, Recorder::callbacks(), &rec);
  ASSERT_TRUE(made.ok());
  Agent& agent = *made.value();
  ASSERT_TRUE(agent.gather().ok());
  ASSERT_TRUE(serve({&agent}, [&] { return rec.gathering_done; }));
  auto mine = parse_description(agent.local_description());
  ASSERT_TRUE(mine);
  ASSERT_FALSE(mine->candidates.empty());
  sockaddr_in to = mine->candidates[0].address;

  Peer peer;
  // Integrity covers the attributes written before it and the fingerprint comes last, so the order
  // of the add calls matters.
  auto send_request = [&](uint8_t tag, const std::string& user, const std::string& key, bool fingerprint) {
    stun::TransactionId id;
    id.bytes[0] = tag;
    uint8_t buf[stun::kMaxMessage];
    stun::Writer w(buf, sizeof buf, stun::kMethodBinding, stun::kClassRequest, id);
    w.add_bytes(stun::kAttrUsername, user.data(), user.size());
    w.add_u32(stun::kAttrPriority, 1234);
    w.add_u64(stun::kAttrIceControlling, 1);
    w.add_integrity(key);
    if (fingerprint) w.add_fingerprint();
    sendto(peer.fd, buf, w.finish(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  // The receiver's ufrag comes first in the username, then the sender's.
  const std::string user = mine->ufrag + ":peer";
  send_request(1, user, "not-the-password-at-all", true);
  send_request(2, "someone:peer", mine->pwd, true);
  send_request(3, user, mine->pwd, false);
  sendto(peer.fd, "data", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  send_request(4, user, mine->pwd, true);  // the one good check

  std::vector<uint8_t> tags;
  serve({&agent}, [&] {
    uint8_t buf[2048];
    ssize_t n = recv(peer.fd, buf, sizeof buf, 0);
    if (n > 0) {
      auto m = stun::parse(buf, static_cast<size_t>(n));
      // The agent keys its answers with its own password, so the same key verifies them here.
      if (m && m->cls == stun::kClassSuccess && stun::check_integrity(buf, static_cast<size_t>(n), *m, mine->pwd))
        tags.push_back(m->transaction.bytes[0]);
    }
    return !tags.empty();
  });
  // The wait ends at the first verified answer. The good request was sent last, so an answer to an
  // earlier one would have put 1, 2 or 3 here.
  EXPECT_EQ(tags, std::vector<uint8_t>{4});
  EXPECT_TRUE(rec.received.empty()) << "data from an unproven sender is dropped";
}

}  // namespace
}  // namespace velk::ice::test
