// Datagrams that are not well-formed uTP are dropped whole: nothing is read
// past their end, nothing is answered, no connection changes.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "packet.h"
#include "sim_link.h"

namespace velk::utp::test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes header(wire::Type type, uint8_t extension = 0, uint16_t id = 0x1234) {
  Bytes b(wire::kHeaderSize);
  Header h;
  h.type = type;
  h.connection_id = id;
  h.window = 100000;
  h.seq = 1;
  write_header(b.data(), h, extension);
  return b;
}

Bytes with(Bytes b, std::initializer_list<uint8_t> tail) {
  b.insert(b.end(), tail);
  return b;
}

TEST(UtpMalformed, DatagramsThatDoNotParseAreDropped) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes bad_version = header(wire::Type::Syn);
  bad_version[wire::kTypeVersion] = static_cast<uint8_t>(4 << 4 | 2);
  Bytes bad_type = header(wire::Type::Syn);
  bad_type[wire::kTypeVersion] = static_cast<uint8_t>(5 << 4 | wire::kVersion);
  Bytes syn = header(wire::Type::Syn);
  const Case cases[] = {
      {"empty", {}},
      {"one byte short of a header", Bytes(syn.begin(), syn.end() - 1)},
      {"version 2", bad_version},
      {"type 5", bad_type},
      {"extension promised, none there", header(wire::Type::Syn, 1)},
      {"extension header cut short", with(header(wire::Type::Syn, 1), {0})},
      {"extension longer than the datagram", with(header(wire::Type::Syn, 1), {0, 8, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"second extension past the end", with(header(wire::Type::Syn, 2), {1, 0})},
      {"selective ack of 3 bytes", with(header(wire::Type::State, 1), {0, 3, 1, 2, 3})},
      {"selective ack of 0 bytes", with(header(wire::Type::State, 1), {0, 0})},
      {"two selective acks", with(header(wire::Type::State, 1), {1, 4, 1, 0, 0, 0, 0, 4, 1, 0, 0, 0})},
      {"payload on a connection request", with(syn, {'h', 'i'})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimLink link;
    // Exact-size heap copies, so the sanitizer catches any read past the end.
    auto exact = std::make_unique<uint8_t[]>(c.bytes.size() + (c.bytes.empty() ? 1 : 0));
    std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
    EXPECT_FALSE(process_udp(*link[1].ctx, exact.get(), c.bytes.size(), link[0].sa(), sizeof(sockaddr_in)));
    issue_deferred_acks(*link[1].ctx);
    EXPECT_EQ(link[1].datagrams_sent, 0u);
    EXPECT_TRUE(link[1].accepted.empty());
  }
  // The same request, well formed, is taken and answered: the cases above
  // fail for their fault alone.
  SimLink link;
  Bytes ok = with(header(wire::Type::Syn, 2), {0, 3, 'x', 'y', 'z'});  // an unknown extension is skipped
  EXPECT_TRUE(process_udp(*link[1].ctx, ok.data(), ok.size(), link[0].sa(), sizeof(sockaddr_in)));
  EXPECT_EQ(link[1].accepted.size(), 1u);
  EXPECT_EQ(link[1].datagrams_sent, 1u);
}

TEST(UtpMalformed, RandomGarbageNeverDisturbsALiveConnection) {
  SimLink link;
  std::string got;
  link[1].read = [&](Socket&, const uint8_t* d, size_t n) { got.append(reinterpret_cast<const char*>(d), n); };
  Socket* client = create_socket(*link[0].ctx);
  ASSERT_EQ(connect(*client, link[1].sa(), sizeof(sockaddr_in)), 0);
  ASSERT_TRUE(link.run_until([&] { return !link[1].accepted.empty() && !link[0].connected.empty(); }, 5'000'000));

  // Garbage from a third address: whatever parses is a stranger's and gets
  // at most a reset; the live connection is untouched.
  sockaddr_in stranger = link[0].addr;
  stranger.sin_port = htons(9999);
  std::mt19937 rng(3);
  for (int i = 0; i < 20000; ++i) {
    size_t n = rng() % 64;
    auto buf = std::make_unique<uint8_t[]>(n + 1);
    for (size_t j = 0; j < n; ++j) buf[j] = static_cast<uint8_t>(rng());
    if (n > 0 && i % 2) buf[0] = static_cast<uint8_t>((rng() % 5) << 4 | wire::kVersion);
    process_udp(*link[1].ctx, buf.get(), n, reinterpret_cast<const sockaddr*>(&stranger), sizeof stranger);
  }
  ASSERT_EQ(write(*client, reinterpret_cast<const uint8_t*>("still here"), 10), 10);
  ASSERT_TRUE(link.run_until([&] { return got == "still here"; }, 5'000'000));
  EXPECT_TRUE(link[1].errors.empty());
  EXPECT_TRUE(link[0].errors.empty());
}

}  // namespace
}  // namespace velk::utp::test
