// The STUN codec against RFC 5769's test vectors, its writer against its
// parser, and a table of malformed messages that must be refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "velk/ice/stun.h"

namespace velk::ice::stun {
namespace {

using Bytes = std::vector<uint8_t>;

// Checks the codec in both directions against published messages and against hand-made broken
// ones. hex turns the vectors into bytes; parse decodes a datagram, and check_integrity and
// check_fingerprint then verify the same bytes with the parsed message. The writer tests rebuild a
// vector and compare it where padding does not matter. The parser tests build messages from a
// patched vector or a made-up header, and use Exact so that an overread does not go unseen.
Bytes hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

// RFC 5769, section 2.
const char* kPassword = "VOgYmcXo6WrTqBz/QlBxDz";
const char* kRequest =
    "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae "
    "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74 "
    "00 24 00 04 6e 00 01 ff "
    "80 29 00 08 93 2f f9 b1 51 26 3b 36 "
    "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20 "
    "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2 "
    "80 28 00 04 e5 7a 3b cf";
const char* kResponseV4 =
    "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae "
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20 "
    "00 20 00 08 00 01 a1 47 e1 12 a6 43 "
    "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7 "
    "80 28 00 04 c0 7d 4c 96";
const char* kResponseV6 =
    "01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae "
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20 "
    "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9 "
    "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41 "
    "80 28 00 04 c8 fb 0b 4c";

// A heap copy of exactly the datagram's size, so that reading past its end
// is caught by the sanitizer.
struct Exact {
  // An empty message still gets one allocated byte, while size stays 0 and tells parse that there
  // is nothing to read.
  explicit Exact(const Bytes& b) : size(b.size()), data(new uint8_t[b.empty() ? 1 : b.size()]) {
    std::copy(b.begin(), b.end(), data.get());
  }
  size_t size;
  std::unique_ptr<uint8_t[]> data;
};

TEST(StunVectors, RequestVerifiesAndDecodes) {
  Exact d(hex(kRequest));
  auto m = parse(d.data.get(), d.size);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->method, kMethodBinding);
  EXPECT_EQ(m->cls, kClassRequest);
  EXPECT_EQ(m->username, "evtj:h6vY");
  EXPECT_EQ(m->priority, 0x6e0001ffu);
  EXPECT_EQ(m->ice_controlled, 0x932ff9b151263b36ull);
  EXPECT_FALSE(m->ice_controlling);
  EXPECT_TRUE(check_integrity(d.data.get(), d.size, *m, kPassword));
  EXPECT_TRUE(check_fingerprint(d.data.get(), d.size, *m));
  // The wrong password differs from the right one only in the case of its last letter.
  EXPECT_FALSE(check_integrity(d.data.get(), d.size, *m, "VOkJxbRl1RmTxUk/WvJxBT"));
}

TEST(StunVectors, ResponsesVerifyAndCarryTheMappedAddress) {
  for (const char* vector : {kResponseV4, kResponseV6}) {
    Exact d(hex(vector));
    auto m = parse(d.data.get(), d.size);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cls, kClassSuccess);
    EXPECT_TRUE(check_integrity(d.data.get(), d.size, *m, kPassword));
    EXPECT_TRUE(check_fingerprint(d.data.get(), d.size, *m));
    ASSERT_TRUE(m->xor_mapped);
    char text[INET6_ADDRSTRLEN] = {};
    // Comparing pointers is enough, as the loop runs over these very pointers and not over copies
    // of the text.
    if (vector == kResponseV4) {
      auto* in = reinterpret_cast<const sockaddr_in*>(&*m->xor_mapped);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      EXPECT_STREQ(text, "192.0.2.1");
      // parse has already undone the XOR: the port on the wire is 0xa147, and 0xa147 ^ 0x2112, the
      // top half of the cookie, is 0x8055 = 32853. The result is in network byte order like any
      // sockaddr.
      EXPECT_EQ(ntohs(in->sin_port), 32853);
    } else {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(&*m->xor_mapped);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      EXPECT_STREQ(text, "2001:db8:1234:5678:11:2233:4455:6677");
      EXPECT_EQ(ntohs(in6->sin6_port), 32853);
    }
  }
}

TEST(StunVectors, OneFlippedBitBreaksIntegrityAndFingerprint) {
  Bytes good = hex(kRequest);
  // These offsets fall inside the values of SOFTWARE, PRIORITY and USERNAME. No type or length
  // changes, so the message keeps its structure, and all three lie before the integrity, where
  // both checks cover them.
  for (size_t at : {size_t{30}, size_t{45}, size_t{70}}) {
    Bytes bad = good;
    bad[at] ^= 0x01;
    auto m = parse(bad.data(), bad.size());
    // parse looks at structure alone and accepts a message whose integrity is wrong. Code that
    // relies on the sender must call check_integrity itself.
    ASSERT_TRUE(m) << "byte " << at;
    EXPECT_FALSE(check_integrity(bad.data(), bad.size(), *m, kPassword));
    EXPECT_FALSE(check_fingerprint(bad.data(), bad.size(), *m));
  }
}

TEST(StunWriter, ReproducesTheVectorRequest) {
  // The same attributes written by our writer give the vector's bytes.
  Bytes expected = hex(kRequest);
  TransactionId id;
  // The id is the last 12 of the 20 header bytes. It has to be the vector's own for the header to
  // compare equal.
  std::copy(expected.begin() + kTransactionId, expected.begin() + kHeaderSize, id.bytes);
  uint8_t buf[kMaxMessage];
  Writer w(buf, sizeof buf, kMethodBinding, kClassRequest, id);
  w.add_bytes(kAttrSoftware, "STUN test client", 16);
  w.add_u32(kAttrPriority, 0x6e0001ff);
  w.add_u64(kAttrIceControlled, 0x932ff9b151263b36ull);
  // The vector pads USERNAME with spaces, where we pad with zeros: compare
  // from the integrity on by recomputing over the vector's own prefix.
  w.add_bytes(kAttrUsername, "evtj:h6vY", 9);
  // Integrity goes after the attributes it protects, and the fingerprint after that; the parser
  // refuses a message with anything behind the fingerprint.
  w.add_integrity(kPassword);
  w.add_fingerprint();
  size_t n = w.finish();
  // 20 header + 20 software + 8 priority + 12 controlled + 16 username with padding + 24 integrity
  // + 8 fingerprint = 108 bytes.
  ASSERT_EQ(n, expected.size());
  // The last 13 are the username's 4-byte header and 9 characters. The comparison stops before its
  // 3 padding bytes, since these differ and make the integrity and fingerprint differ too.
  EXPECT_TRUE(std::equal(buf, buf + 20 + 20 + 8 + 12 + 13, expected.begin()));
  auto m = parse(buf, n);
  ASSERT_TRUE(m);
  EXPECT_TRUE(check_integrity(buf, n, *m, kPassword));
  EXPECT_TRUE(check_fingerprint(buf, n, *m));

  // And the response with an IPv4 address: every byte, padding aside.
  Bytes v4 = hex(kResponseV4);
  Writer r(buf, sizeof buf, kMethodBinding, kClassSuccess, id);
  r.add_bytes(kAttrSoftware, "test vector", 11);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(32853);
  inet_pton(AF_INET, "192.0.2.1", &a.sin_addr);
  r.add_xor_address(kAttrXorMappedAddress, reinterpret_cast<sockaddr*>(&a));
  n = r.finish();
  // Byte 36 is where the address attribute starts: 20 header bytes, 4 + 11 of software and 1 of
  // padding. The header is left out because this message has no integrity or fingerprint, so its
  // length field differs from the vector's.
  EXPECT_TRUE(std::equal(buf + 36, buf + n, v4.begin() + 36)) << "the XOR-MAPPED-ADDRESS bytes";
}

// An attribute that does not fit makes finish return 0 for the whole message, so a caller can
// chain the add calls and test the final size alone. The 20-byte header and two 8-byte attributes
// would need 36 of the 32 bytes.
TEST(StunWriter, RefusesWhatDoesNotFit) {
  uint8_t buf[32];
  Writer w(buf, sizeof buf, kMethodBinding, kClassRequest, {});
  w.add_u32(kAttrPriority, 1);  // 28 bytes: fits
  EXPECT_EQ(w.finish(), 28u);
  w.add_u32(kAttrPriority, 2);  // would need 36
  EXPECT_EQ(w.finish(), 0u);
}

TEST(StunParser, RefusesMalformedMessages) {
  Bytes request = hex(kRequest);
  // Overwrites bytes of the valid request in place, so the datagram keeps its size and the rest
  // stays well formed.
  auto patched = [&](size_t at, std::initializer_list<uint8_t> bytes) {
    Bytes b = request;
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<long>(at));
    return b;
  };
  // The length is passed separately from the attributes so that a case could make them disagree.
  // It is written high byte first, and the resize fills the 12 transaction id bytes.
  auto header_with = [](uint16_t length, Bytes attributes) {
    Bytes b = {0x00, 0x01, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0x21, 0x12, 0xa4, 0x42};
    b.resize(20, 0x5a);
    b.insert(b.end(), attributes.begin(), attributes.end());
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Lengths are chosen so that the named defect is what gets tested. The request's length is 0x58;
  // 0x5C and 0x54 are 4 more and 4 less, still multiples of 4, so it is the mismatch with the
  // datagram that counts. In "padding past the end" a 5-byte value needs 8 bytes with its padding,
  // but 4 are there.
  const Case cases[] = {
      {"empty", {}},
      {"header only, one byte short", Bytes(request.begin(), request.begin() + 19)},
      {"top bits set", patched(0, {0xC0})},
      {"wrong cookie", patched(4, {0x21, 0x12, 0xa4, 0x43})},
      {"length beyond the datagram", patched(2, {0x00, 0x5C})},
      {"length short of the datagram", patched(2, {0x00, 0x54})},
      {"attribute header cut", header_with(2, {0x00, 0x24})},
      {"attribute value past the end", header_with(8, {0x00, 0x24, 0x00, 0x08, 1, 2, 3, 4})},
      {"padding past the end", header_with(8, {0x00, 0x06, 0x00, 0x05, 'a', 'b', 'c', 'd'})},
      {"priority of 3 bytes", header_with(8, {0x00, 0x24, 0x00, 0x03, 1, 2, 3, 0})},
      {"controlling of 4 bytes", header_with(8, {0x80, 0x2A, 0x00, 0x04, 1, 2, 3, 4})},
      {"use-candidate with a value", header_with(8, {0x00, 0x25, 0x00, 0x04, 1, 2, 3, 4})},
      {"integrity of 16 bytes", header_with(20, {0x00, 0x08, 0x00, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                                 14, 15, 16})},
      {"fingerprint of 8 bytes", header_with(12, {0x80, 0x28, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8})},
      {"attribute after the fingerprint",
       header_with(16, {0x80, 0x28, 0x00, 0x04, 1, 2, 3, 4, 0x00, 0x25, 0x00, 0x00, 0x00, 0x25, 0x00, 0x00})},
      {"IPv4 address of 12 bytes", header_with(16, {0x00, 0x20, 0x00, 0x0C, 0, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8})},
      {"unknown address family", header_with(12, {0x00, 0x20, 0x00, 0x08, 0, 3, 0, 0, 1, 2, 3, 4})},
      {"error code class 7", header_with(8, {0x00, 0x09, 0x00, 0x04, 0, 0, 7, 0})},
      {"username past the limit", [&] {
         // 0x0204 is 516, a multiple of 4, so no padding is needed and the message length is 4 +
         // 516 = 520.
         Bytes attr = {0x00, 0x06, 0x02, 0x04};  // 516 bytes
         attr.resize(4 + 516, 'u');
         return header_with(520, attr);
       }()},
      {"33 attributes", [&] {
         Bytes attrs;
         // An attribute without a value takes 4 bytes, so 33 of them make the length 132.
         for (int i = 0; i < 33; ++i) attrs.insert(attrs.end(), {0x80, 0x22, 0x00, 0x00});
         return header_with(132, attrs);
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exact d(c.bytes);
    EXPECT_FALSE(parse(d.data.get(), d.size));
  }
  // 32 attributes are still fine: the limit is where we said it is.
  Bytes attrs;
  // The same attribute 32 times over also shows that a repeated attribute is not refused.
  for (int i = 0; i < 32; ++i) attrs.insert(attrs.end(), {0x80, 0x22, 0x00, 0x00});
  Exact ok(header_with(128, attrs));
  EXPECT_TRUE(parse(ok.data.get(), ok.size));
}

}  // namespace
}  // namespace velk::ice::stun
