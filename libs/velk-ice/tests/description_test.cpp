// The exchanged description: what we write reads back the same, what a peer
// sends is read within its limits, and bad candidate lines are skipped.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "velk/ice/description.h"

namespace velk::ice {
namespace {

// Builds candidates and runs them through format_description, parse_description and
// parse_candidate, with no agent or socket involved. The round trip pins the exact text and then
// reads it back, and a second test overfills a description to see what the formatter keeps. The
// other two feed hand-written peer text to the parser, first around its limits and then with
// malformed candidate lines. Broken credentials or too much text refuse the whole description,
// while a broken candidate costs just its own line.
Candidate host(const char* ip, uint16_t port, uint16_t pref) {
  Candidate c;
  c.foundation = std::to_string(pref);
  c.priority = candidate_priority(CandidateType::host, pref);
  c.address.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &c.address.sin_addr);
  c.address.sin_port = htons(port);
  return c;
}

TEST(IceDescription, RoundTrip) {
  Description d{"ufrA", "0123456789abcdefghij+/", {host("10.0.0.2", 5000, 65535)}};
  Candidate s = host("203.0.113.9", 61000, 65535);
  s.type = CandidateType::srflx;
  s.foundation = "s1";
  s.priority = candidate_priority(CandidateType::srflx, 65535);
  s.related = d.candidates[0].address;
  d.candidates.push_back(s);

  std::string text = format_description(d);
  // The priorities check by hand: 126 * 2^24 + 65535 * 2^8 + 255 = 2130706431 for host, and 100 *
  // 2^24 with the same rest = 1694498815 for srflx.
  EXPECT_EQ(text,
            "a=ice-ufrag:ufrA\r\na=ice-pwd:0123456789abcdefghij+/\r\n"
            "a=candidate:65535 1 UDP 2130706431 10.0.0.2 5000 typ host\r\n"
            "a=candidate:s1 1 UDP 1694498815 203.0.113.9 61000 typ srflx raddr 10.0.0.2 rport 5000\r\n"
            "a=end-of-candidates\r\n");
  auto back = parse_description(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ufrag, "ufrA");
  EXPECT_EQ(back->pwd, d.pwd);
  ASSERT_EQ(back->candidates.size(), 2u);
  EXPECT_EQ(back->candidates[1].type, CandidateType::srflx);
  EXPECT_EQ(back->candidates[1].priority, s.priority);
  EXPECT_EQ(back->candidates[1].related.sin_port, htons(5000));
  // Comparing the formatted lines covers foundation, address and related address at once, without
  // comparing sockaddr padding.
  EXPECT_EQ(format_candidate(back->candidates[1]), format_candidate(s));
}

TEST(IceDescription, OurTextStaysWithinItsLimitKeepingTheBestCandidates) {
  Description d{"ufrA", "0123456789abcdefghijkl", {}};
  // Pushed worst first: port 1000 has preference 100 and port 1059 has 159. A formatter that cut
  // the list in insertion order would keep 1000 and lose 1059, so the checks below tell the two
  // apart.
  for (uint16_t i = 0; i < 60; ++i) d.candidates.push_back(host("192.0.2.1", static_cast<uint16_t>(1000 + i), static_cast<uint16_t>(100 + i)));
  std::string text = format_description(d);
  EXPECT_LE(text.size(), kMaxDescriptionOut);
  EXPECT_NE(text.find(" 1059 typ host"), std::string::npos) << "the best is kept";
  EXPECT_EQ(text.find(" 1000 typ host"), std::string::npos) << "the worst is dropped";
  EXPECT_NE(text.find("a=end-of-candidates"), std::string::npos);
}

TEST(IceDescription, PeerTextWithinLimits) {
  const std::string creds = "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\n";
  EXPECT_TRUE(parse_description(creds));
  EXPECT_TRUE(parse_description("a=ice-ufrag:abcd\na=ice-pwd:0123456789012345678901\n")) << "bare newlines";
  EXPECT_FALSE(parse_description("a=ice-ufrag:abc\r\na=ice-pwd:0123456789012345678901\r\n")) << "ufrag too short";
  EXPECT_FALSE(parse_description("a=ice-ufrag:abcd\r\na=ice-pwd:012345678901234567890\r\n")) << "pwd too short";
  EXPECT_FALSE(parse_description("a=ice-ufrag:ab d\r\na=ice-pwd:0123456789012345678901\r\n")) << "bad character";
  // Fills up to exactly kMaxDescriptionIn with empty lines, which the parser passes over, so the
  // next two checks sit on either side of the limit.
  std::string padded = creds + std::string(kMaxDescriptionIn - creds.size(), '\n');
  EXPECT_TRUE(parse_description(padded));
  EXPECT_FALSE(parse_description(padded + "\n")) << "one character over";

  std::string many = creds;
  // The lines differ in port alone. The text is cut to the size limit below so that the candidate
  // count is what gets tested; surplus candidates are dropped without refusing the description.
  for (int i = 0; i < 40; ++i) many += "a=candidate:1 1 UDP 100 192.0.2.1 " + std::to_string(2000 + i) + " typ host\r\n";
  auto d = parse_description(many.substr(0, kMaxDescriptionIn));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->candidates.size(), kMaxRemoteCandidates);
}

TEST(IceDescription, BadCandidateLinesAreSkipped) {
  // Each entry departs from a well-formed line in one respect. 4294967296 is 2^32, one more than a
  // 32-bit priority can hold.
  const char* bad[] = {
      "a=candidate:1 1 UDP 100 192.0.2.1 2000 typ",              // no type
      "a=candidate:1 2 UDP 100 192.0.2.1 2000 typ host",         // component 2
      "a=candidate:1 1 TCP 100 192.0.2.1 2000 typ host",         // not UDP
      "a=candidate:1 1 UDP 0 192.0.2.1 2000 typ host",           // priority 0
      "a=candidate:1 1 UDP 4294967296 192.0.2.1 2000 typ host",  // priority past 32 bits
      "a=candidate:1 1 UDP 100 2001:db8::1 2000 typ host",       // IPv6
      "a=candidate:1 1 UDP 100 host.local 2000 typ host",        // a name
      "a=candidate:1 1 UDP 100 192.0.2.1 0 typ host",            // port 0
      "a=candidate:1 1 UDP 100 192.0.2.1 65536 typ host",        // port too large
      "a=candidate:1 1 UDP 100 192.0.2.1 2000 typ stun",         // unknown type
      "a=candidate:1 1 UDP 100 192.0.2.1 2000 kind host",        // no "typ"
      "a=candidate:f*o 1 UDP 100 192.0.2.1 2000 typ host",       // foundation characters
      "a=candidate:1 1 UDP +100 192.0.2.1 2000 typ host",        // a sign
      "a=candidate:1 1 UDP 100 192.0.2.1 2000 typ host a b c d e f g h i",  // too many fields
  };
  for (const char* line : bad) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(parse_candidate(line));
    auto d = parse_description(std::string("a=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\n") + line);
    ASSERT_TRUE(d) << "a bad candidate does not spoil the description";
    EXPECT_TRUE(d->candidates.empty());
  }
  // The counterpart that must parse: "udp" in lower case is accepted, and so are extra name and
  // value pairs after the type.
  EXPECT_TRUE(parse_candidate("a=candidate:1 1 udp 100 192.0.2.1 2000 typ host generation 0"));
}

}  // namespace
}  // namespace velk::ice
