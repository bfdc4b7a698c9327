// Connection life: connect and accept, end of stream, closing, reset,
// refusal and the connect timeout, each on the simulated link.
#include <gtest/gtest.h>

#include <string>

#include "packet.h"
#include "sim_link.h"

namespace velk::utp::test {
namespace {

class UtpLifecycle : public ::testing::Test {
 protected:
  Socket* connect_pair() {
    Socket* client = create_socket(*link[0].ctx);
    EXPECT_EQ(connect(*client, link[1].sa(), sizeof(sockaddr_in)), 0);
    EXPECT_TRUE(link.run_until([&] { return !link[0].connected.empty() && !link[1].accepted.empty(); },
                               5'000'000));
    return client;
  }
  Socket* server() { return link[1].accepted.at(0); }

  SimLink link;
};

TEST_F(UtpLifecycle, ConnectsAndCarriesBytesBothWays) {
  std::string at[2];
  for (int i = 0; i < 2; ++i)
    link[i].read = [&at, i](Socket&, const uint8_t* d, size_t n) { at[i].append(reinterpret_cast<const char*>(d), n); };
  Socket* client = connect_pair();
  EXPECT_EQ(link[0].connected, std::vector<Socket*>{client});

  socklen_t len = 0;
  const sockaddr* peer = socket_peer(*server(), &len);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(peer)->sin_port, link[0].addr.sin_port);

  EXPECT_EQ(write(*client, reinterpret_cast<const uint8_t*>("ping"), 4), 4);
  EXPECT_EQ(write(*server(), reinterpret_cast<const uint8_t*>("pong!"), 5), 5);
  ASSERT_TRUE(link.run_until([&] { return at[0].size() == 5 && at[1].size() == 4; }, 5'000'000));
  EXPECT_EQ(at[1], "ping");
  EXPECT_EQ(at[0], "pong!");
}

TEST_F(UtpLifecycle, CloseGivesEndOfStreamAfterTheDataOnTheOtherSide) {
  std::string got;
  link[1].read = [&](Socket&, const uint8_t* d, size_t n) { got.append(reinterpret_cast<const char*>(d), n); };
  bool data_before_end = false;
  link[1].state = [&](Socket&, SocketEvent e) {
    if (e == SocketEvent::end_of_stream) data_before_end = got == "last words";
  };
  Socket* client = connect_pair();
  ASSERT_EQ(write(*client, reinterpret_cast<const uint8_t*>("last words"), 10), 10);
  close(*client);
  close(*client);  // a second close changes nothing
  EXPECT_EQ(write(*client, reinterpret_cast<const uint8_t*>("x"), 1), -1) << "no writes after close";

  ASSERT_TRUE(link.run_until([&] { return !link[1].ended.empty(); }, 5'000'000));
  EXPECT_TRUE(data_before_end);
  EXPECT_EQ(link[1].ended, std::vector<Socket*>{server()});
}

// However the two ends close, both sockets go, no reset is sent and no
// error reported: a side whose FIN was acknowledged waits for the other's
// FIN, acknowledges it and stays to answer a repeat. Each owner closes when
// it hears the end of the stream, as the core does. In the rows that lose
// acks, the first ack of each FIN vanishes, so each FIN has to be said again.
TEST(UtpClose, BothEndsGoWithoutAResetWhoeverClosesFirst) {
  enum class First { we, they, both };
  struct Case {
    const char* name;
    First first;
    bool lose_fin_acks;
  };
  const Case cases[] = {
      {"we close first", First::we, false},
      {"they close first", First::they, false},
      {"both at once", First::both, false},
      {"we close first, FIN acks lost", First::we, true},
      {"they close first, FIN acks lost", First::they, true},
      {"both at once, FIN acks lost", First::both, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimLink link;
    int fin_seq[2] = {-1, -1};  // the FIN each side sent
    bool fin_ack_lost[2] = {};  // the first ack of that FIN is gone
    if (c.lose_fin_acks) {
      link.drop = [&](int from, const uint8_t* d, size_t) {
        auto type = static_cast<wire::Type>(d[0] >> 4);
        if (type == wire::Type::Fin) fin_seq[from] = load16(d + wire::kSeq);
        int other = 1 - from;
        if (type != wire::Type::State || fin_ack_lost[other] || load16(d + wire::kAck) != fin_seq[other])
          return false;
        return fin_ack_lost[other] = true;
      };
    }
    std::string got[2];
    for (int i = 0; i < 2; ++i) {
      link[i].read = [&got, i](Socket&, const uint8_t* d, size_t n) {
        got[i].append(reinterpret_cast<const char*>(d), n);
      };
      link[i].state = [](Socket& s, SocketEvent e) {
        if (e == SocketEvent::end_of_stream) close(s);
      };
    }
    Socket* sock[2] = {create_socket(*link[0].ctx), nullptr};
    ASSERT_EQ(connect(*sock[0], link[1].sa(), sizeof(sockaddr_in)), 0);
    ASSERT_TRUE(link.run_until([&] { return !link[0].connected.empty() && !link[1].accepted.empty(); }, 5'000'000));
    sock[1] = link[1].accepted[0];
    std::string words[2] = {std::string(5000, 'a'), std::string(7000, 'b')};
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(write(*sock[i], reinterpret_cast<const uint8_t*>(words[i].data()), words[i].size()),
                static_cast<long>(words[i].size()));
    ASSERT_TRUE(link.run_until([&] { return got[0] == words[1] && got[1] == words[0]; }, 5'000'000));

    if (c.first != First::they) close(*sock[0]);
    if (c.first != First::we) close(*sock[1]);
    EXPECT_TRUE(link.run_until([&] { return link[0].was_destroyed(sock[0]) && link[1].was_destroyed(sock[1]); },
                               30'000'000));
    link.run_for(10'000'000);  // a late repeat would meet a reset now
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(link[i].resets_sent, 0u) << "side " << i;
      EXPECT_TRUE(link[i].errors.empty()) << "side " << i;
    }
    EXPECT_TRUE(!c.lose_fin_acks || fin_ack_lost[0] || fin_ack_lost[1]) << "no ack of a FIN was lost";
    // Only a side that did not close first hears the end of the stream.
    EXPECT_EQ(link[0].ended.size(), c.first == First::they ? 1u : 0u);
    EXPECT_EQ(link[1].ended.size(), c.first == First::we ? 1u : 0u);
  }
}

// A peer that never ends its stream does not keep a closed socket forever.
TEST_F(UtpLifecycle, ClosedSocketGoesWhenThePeerNeverFinishes) {
  Socket* client = connect_pair();
  close(*client);
  ASSERT_TRUE(link.run_until([&] { return !link[1].ended.empty(); }, 5'000'000));
  uint64_t acked = link.now();
  ASSERT_TRUE(link.run_until([&] { return link[0].was_destroyed(client); }, 30'000'000));
  EXPECT_GE(link.now() - acked, 9'000'000u) << "the peer had time to finish";
  EXPECT_TRUE(link[0].errors.empty());
  EXPECT_EQ(link[0].resets_sent, 0u);
}

TEST_F(UtpLifecycle, PeerThatLostTheConnectionAnswersWithReset) {
  Socket* client = connect_pair();
  link.restart(1);  // the peer forgot everything, as after a crash
  ASSERT_EQ(write(*client, reinterpret_cast<const uint8_t*>("anyone?"), 7), 7);
  ASSERT_TRUE(link.run_until([&] { return link[0].was_destroyed(client); }, 5'000'000));
  ASSERT_EQ(link[0].errors.size(), 1u);
  EXPECT_EQ(link[0].errors[0].second, SocketError::connection_reset);
}

TEST_F(UtpLifecycle, AbandonedSocketGoesAtOnceAndSendsNothingMore) {
  Socket* client = connect_pair();
  link.set_conditions({.loss = 1.0});  // the path is gone
  ASSERT_EQ(write(*client, reinterpret_cast<const uint8_t*>("never heard"), 11), 11);
  close(*client);  // a FIN that nobody will acknowledge
  size_t sent = link[0].datagrams_sent;
  abandon(*client);
  EXPECT_TRUE(link[0].was_destroyed(client)) << "destroyed before the call returned";
  link.run_for(120'000'000);
  EXPECT_EQ(link[0].datagrams_sent, sent) << "no retransmissions into the lost path";
  EXPECT_TRUE(link[0].errors.empty());
  EXPECT_EQ(link[0].destroyed.size(), 1u);
}

TEST_F(UtpLifecycle, RefusedConnection) {
  struct Case {
    const char* name;
    bool no_accept_callback;
  };
  for (Case c : {Case{"accept callback closes", false}, Case{"no accept callback", true}}) {
    SCOPED_TRACE(c.name);
    SimLink link;
    if (c.no_accept_callback)
      link.restart(1, false);
    else
      link[1].refuse = true;
    Socket* client = create_socket(*link[0].ctx);
    ASSERT_EQ(connect(*client, link[1].sa(), sizeof(sockaddr_in)), 0);
    ASSERT_TRUE(link.run_until([&] { return link[0].was_destroyed(client); }, 5'000'000));
    ASSERT_EQ(link[0].errors.size(), 1u);
    EXPECT_EQ(link[0].errors[0].second, SocketError::connection_refused);
    EXPECT_TRUE(link[0].connected.empty());
  }
}

TEST_F(UtpLifecycle, ConnectTimesOutWhenNobodyAnswers) {
  link.set_conditions({.loss = 1.0});
  Socket* client = create_socket(*link[0].ctx);
  uint64_t start = link.now();
  ASSERT_EQ(connect(*client, link[1].sa(), sizeof(sockaddr_in)), 0);
  ASSERT_TRUE(link.run_until([&] { return link[0].was_destroyed(client); }, 60'000'000));
  ASSERT_EQ(link[0].errors.size(), 1u);
  EXPECT_EQ(link[0].errors[0].second, SocketError::timed_out);
  uint64_t waited = link.now() - start;
  EXPECT_GE(waited, 5'000'000u);
  EXPECT_LE(waited, 20'000'000u);
  EXPECT_EQ(link[0].datagrams_sent, 4u) << "the request and three repeats";
}

// A peer that falls silent mid-stream ends the connection on the timeout's
// schedule: from 0.5 s, doubling, the seventh timeout without an answer
// reports it, a minute on. What goes meanwhile is the first window (two
// packets), one early probe and one resend per timeout, not the whole
// flight again each time.
TEST_F(UtpLifecycle, SilentPeerTimesOutAfterAMinuteWithOneResendPerTimeout) {
  Socket* client = connect_pair();
  link.set_conditions({.loss = 1.0});
  size_t sent = link[0].datagrams_sent;
  uint64_t start = link.now();
  std::vector<uint8_t> data(10 * 1180, 7);
  ASSERT_EQ(write(*client, data.data(), data.size()), static_cast<long>(data.size()));
  ASSERT_TRUE(link.run_until([&] { return link[0].was_destroyed(client); }, 120'000'000));
  ASSERT_EQ(link[0].errors.size(), 1u);
  EXPECT_EQ(link[0].errors[0].second, SocketError::timed_out);
  uint64_t waited = link.now() - start;
  EXPECT_GE(waited, 55'000'000u);
  EXPECT_LE(waited, 70'000'000u);
  EXPECT_EQ(link[0].datagrams_sent - sent, 2u + 1 + 6);
}

TEST_F(UtpLifecycle, LostAnswerToConnectIsRepeated) {
  // The acceptor's answer vanishes and so does the data it sends next; the
  // repeated request gets the answer again, counting from where the
  // acceptor's stream began, so the early data is not skipped.
  std::string got;
  link[0].read = [&](Socket&, const uint8_t* d, size_t n) { got.append(reinterpret_cast<const char*>(d), n); };
  Socket* client = create_socket(*link[0].ctx);
  ASSERT_EQ(connect(*client, link[1].sa(), sizeof(sockaddr_in)), 0);
  link.set_conditions({.loss = 1.0});
  ASSERT_TRUE(link.run_until([&] { return !link[1].accepted.empty(); }, 100'000));
  ASSERT_EQ(write(*server(), reinterpret_cast<const uint8_t*>("early"), 5), 5);
  link.set_conditions({});
  ASSERT_TRUE(link.run_until([&] { return got == "early"; }, 10'000'000)) << got;
  EXPECT_EQ(link[0].connected.size(), 1u);
  EXPECT_EQ(link[1].accepted.size(), 1u) << "the repeated request is the same connection";
}

}  // namespace
}  // namespace velk::utp::test
