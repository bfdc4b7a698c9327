#include "velk/sdk/sync/log_labels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velk/sdk/peer_address.h"

namespace velk::sdk::sync {
namespace {

const std::string kAlice(64, 'a');  // 32 bytes of 0xaa
const std::string kBob(64, 'b');

// Knows 0xaa... as "alice"; also counts lookups.
struct Contacts {
  int calls = 0;
  ContactName fn() {
    return [this](const std::vector<std::uint8_t>& id) -> std::optional<std::string> {
      ++calls;
      if (id == std::vector<std::uint8_t>(32, 0xaa)) return std::string("alice");
      return std::nullopt;
    };
  }
};

TEST(PeerLabel, ShortFormsAndNames) {
  Contacts contacts;
  const ContactName named = contacts.fn();
  struct Case {
    std::string part;
    bool with_names;
    std::string expected;
  };
  const std::vector<Case> cases{
      {kAlice, false, "aaaaaaaa"},
      {kAlice, true, "aaaaaaaa(alice)"},
      {kBob, true, "bbbbbbbb"},
      {std::string(64, 'A'), true, "AAAAAAAA(alice)"},  // upper-case digits decode alike
      {"0123abcd", true, "0123abcd"},                    // exactly 8 digits: unchanged
      {"0123abcde", true, "0123abcd"},                   // odd length: short form, no lookup
      {"0123abcdx", true, "0123abcdx"},                  // not all hex: unchanged
      {"", true, ""},
      {"dashboard", false, "dashboard"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer_label(c.part, c.with_names ? named : ContactName{}), c.expected) << c.part;
  }
}

TEST(PeerLabel, OddLengthIsNeverLookedUp) {
  Contacts contacts;
  peer_label("0123abcde", contacts.fn());
  EXPECT_EQ(contacts.calls, 0);
}

TEST(PeerLabel, PiecesKeepTheirClosingCharacter) {
  EXPECT_EQ(peer_label_piece(kAlice + ">", {}), "aaaaaaaa>");
  EXPECT_EQ(peer_label_piece(kBob + "@", {}), "bbbbbbbb@");
  EXPECT_EQ(peer_label_piece(kBob, {}), "bbbbbbbb");
  EXPECT_EQ(peer_label_piece(">", {}), ">");
}

TEST(PeerTextLabel, PrintableZeroPaddedNamesAreShownAsText) {
  std::vector<std::uint8_t> service(32, 0);
  const std::string name = "dashboard";
  std::copy(name.begin(), name.end(), service.begin());
  EXPECT_EQ(peer_text_label(hex_encode(service), {}), "dashboard");
  EXPECT_EQ(peer_text_label("4142", {}), "AB");
  EXPECT_EQ(peer_text_label("0000", {}), "0000");          // nothing left after the zeros
  EXPECT_EQ(peer_text_label(std::string(64, '0'), {}), "00000000");
  EXPECT_EQ(peer_text_label("41004200", {}), "41004200");  // inner zero is not printable
  EXPECT_EQ(peer_text_label("414", {}), "414");            // odd length
  EXPECT_EQ(peer_text_label(kAlice, {}), "aaaaaaaa");      // 0xaa is not ASCII
}

TEST(SplitPeerKey, RouteKeysPrintShort) {
  std::vector<std::uint8_t> service(32, 0);
  service[0] = 'd';
  service[1] = 's';
  const std::string route = kAlice + ">" + kBob + "@" + kAlice + "/" + hex_encode(service) + "/velk-dashboard";
  EXPECT_EQ(split_peer_key(route, {}), "aaaaaaaa>bbbbbbbb@aaaaaaaa/ds/velk-dashboard");
  Contacts contacts;
  EXPECT_EQ(split_peer_key(route, contacts.fn()),
            "aaaaaaaa(alice)>bbbbbbbb@aaaaaaaa(alice)/ds/velk-dashboard");
  // The tail after the second '/' is kept whole, further '/' included.
  EXPECT_EQ(split_peer_key(kBob + "/4142/a/b", {}), "bbbbbbbb/AB/a/b");
  // One '/' only: the rest is a text label.
  EXPECT_EQ(split_peer_key(kBob + ">" + kBob + "/" + kBob, {}), "bbbbbbbb>bbbbbbbb/bbbbbbbb");
  // No '/': the whole key is one part.
  EXPECT_EQ(split_peer_key(kBob, {}), "bbbbbbbb");
  EXPECT_EQ(split_peer_key(kBob + ">" + kBob, {}), kBob + ">" + kBob);
  EXPECT_EQ(split_peer_key("", {}), "");
}

TEST(DecodeHexPair, ReadsOneByteOrNothing) {
  EXPECT_EQ(decode_hex_pair("aF", 0), 0xaf);
  EXPECT_EQ(decode_hex_pair("x0a1", 2), 0xa1);
  EXPECT_EQ(decode_hex_pair("g0", 0), std::nullopt);
  EXPECT_EQ(decode_hex_pair("a", 0), std::nullopt);
}

}  // namespace
}  // namespace velk::sdk::sync
