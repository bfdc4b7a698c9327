// Datagrams no connection of ours waits for: connection requests beyond the
// context's accept cap are refused with a reset before any socket exists,
// and anything else for a connection the context does not know is answered
// with a reset, except a reset.
#include <gtest/gtest.h>

#include "packet.h"
#include "sim_link.h"

namespace velk::utp::test {
namespace {

TEST(UtpIncoming, AcceptedSocketsAreCappedBySetting) {
  SimLink link;
  link.restart(1, true, {.max_accepted = 2});
  link[1].state = [](Socket& s, SocketEvent e) {
    if (e == SocketEvent::end_of_stream) close(s);
  };
  auto dial = [&] {
    Socket* s = create_socket(*link[0].ctx);
    EXPECT_EQ(connect(*s, link[1].sa(), sizeof(sockaddr_in)), 0);
    link.run_for(100'000);
    return s;
  };
  Socket* first = dial();
  dial();
  Socket* third = dial();
  EXPECT_EQ(link[1].accepted.size(), 2u) << "the third request never reaches the accept callback";
  ASSERT_EQ(link[0].errors.size(), 1u);
  EXPECT_EQ(link[0].errors[0], std::make_pair(third, SocketError::connection_refused));

  // Once an accepted socket is gone, its place is free again.
  close(*first);
  ASSERT_TRUE(link.run_until([&] { return link[1].destroyed.size() == 1; }, 30'000'000));
  Socket* fourth = dial();
  EXPECT_EQ(link[1].accepted.size(), 3u);
  EXPECT_EQ(link[0].connected.back(), fourth);
}

TEST(UtpIncoming, UnknownConnectionIsAnsweredWithReset) {
  struct Case {
    const char* name;
    wire::Type type;
    bool answered;
  };
  const Case cases[] = {
      {"data", wire::Type::Data, true},
      {"ack", wire::Type::State, true},
      {"FIN", wire::Type::Fin, true},
      {"reset", wire::Type::Reset, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimLink link;
    std::vector<PacketView> answers;
    std::vector<std::vector<uint8_t>> kept;
    link.drop = [&](int from, const uint8_t* d, size_t n) {
      if (from == 1) answers.push_back(*parse_packet(kept.emplace_back(d, d + n).data(), n));
      return false;
    };
    std::vector<uint8_t> datagram(wire::kHeaderSize);
    Header h;
    h.type = c.type;
    h.connection_id = 0x4711;
    h.seq = 77;
    h.ack = 12;
    write_header(datagram.data(), h, wire::kExtNone);
    EXPECT_TRUE(process_udp(*link[1].ctx, datagram.data(), datagram.size(), link[0].sa(), sizeof(sockaddr_in)));
    issue_deferred_acks(*link[1].ctx);
    if (!c.answered) {
      EXPECT_TRUE(answers.empty());
      continue;
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].header.type, wire::Type::Reset);
    EXPECT_EQ(answers[0].header.connection_id, 0x4711) << "the id the sender put on its datagram";
    EXPECT_EQ(answers[0].header.ack, 77) << "acknowledges the datagram it answers";
  }
}

}  // namespace
}  // namespace velk::utp::test
