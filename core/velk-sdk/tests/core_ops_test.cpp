/*
 * Checks how identity lists are decoded and how the app's peer operations turn the core's replies
 * into results. The decoding tests feed CBOR values straight to decode_identity_list and compare
 * the records or the exact error text. The last test connects a real App to a scripted core on a
 * socket pair, whose handler runs on its own thread and picks each answer from the request's op
 * and payload.
 */
#include "velk/sdk/core_ops.h"

#include <gtest/gtest.h>

#include "core_script.h"
#include "velk/sdk/app.h"

namespace velk::sdk {
namespace {

using namespace testing;

// Builds a record that starts with a valid 32-byte uid and appends the extra fields in order.
// Nothing removes repeated keys, so passing "uid" again yields the duplicate that the strict
// decoding test needs.
cbor::Value identity(std::initializer_list<std::pair<std::string, cbor::Value>> extra) {
  cbor::Map m;
  m.emplace_back(T("uid"), B(Bytes(32, 1)));
  for (const auto& [k, v] : extra) m.emplace_back(T(k), v);
  return cbor::Value::map(std::move(m));
}

TEST(IdentityListTest, DecodesRecordsWithDefaults) {
  auto list = decode_identity_list(A({
      identity({{"name", T("me")},
                {"privkey", cbor::Value::boolean(true)},
                {"contacts", A({B(Bytes(32, 2))})},
                {"hosts", A({M({{"hostId", B({9})}, {"name", T("laptop")}}),
                             M({{"hostId", B({8})}, {"public", cbor::Value::boolean(true)},
                                {"lastSeen", I(-5)}, {"transports", A({T("udp:1")})}})})},
                {"signers", A({M({{"signerId", B({3})}, {"fingerprint", T("ab")}})})},
                {"joinMode", cbor::Value::boolean(true)},
                {"joinCode", T("123")},
                {"joinExpires", I(18446744073709551615ull)}}),
      cbor::Value::tag(24, identity({{"name", cbor::Value::null()}})),
  }));
  // The second record arrives wrapped in tag 24 with a null name: the tag is seen through, and the
  // null counts as no name.
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  const auto& me = (*list)[0];
  EXPECT_EQ(me.name, "me");
  EXPECT_TRUE(me.privkey);
  ASSERT_EQ(me.hosts.size(), 2u);
  EXPECT_FALSE(me.hosts[0].is_public);  // the core sends "public" only for public hosts
  EXPECT_EQ(me.hosts[0].last_seen, 0);
  EXPECT_TRUE(me.hosts[0].transports.empty());
  EXPECT_TRUE(me.hosts[1].is_public);
  EXPECT_EQ(me.hosts[1].last_seen, -5);
  EXPECT_EQ(me.signers[0].fingerprint, "ab");
  // The largest 64-bit unsigned value has to survive unchanged, which a detour through a signed
  // integer or a double would not allow.
  EXPECT_EQ(me.join_expires, 18446744073709551615ull);
  EXPECT_FALSE((*list)[1].name.has_value());
  EXPECT_TRUE(decode_identity_list(A({}))->empty());
}

TEST(IdentityListTest, StrictDecodingTexts) {
  // Each pair is an input and its full error text. Null is refused for privkey and hosts although
  // it is accepted for name, and 1 << 63 is one more than the largest i64, so it is the smallest
  // positive lastSeen to be refused.
  const std::vector<std::pair<cbor::Value, std::string>> cases = {
      {M({}), "invalid type: map, expected array"},
      {A({identity({}), M({{"name", T("x")}})}), "missing field `uid`"},
      {A({identity({{"privkey", cbor::Value::null()}})}), "invalid type: null, expected bool"},
      {A({M({{"uid", T("abc")}})}), "invalid type: string \"abc\", expected bytes"},
      {A({identity({{"uid", B({1})}})}), "duplicate field `uid`"},
      {A({identity({{"hosts", A({M({{"hostId", B({1})}, {"lastSeen", I(cbor::Integer(1) << 63)}})})}})}),
       "invalid type: integer `9223372036854775808`, expected i64"},
      {A({identity({{"hosts", cbor::Value::null()}})}), "invalid type: null, expected array"},
      {A({identity({{"hosts", A({M({{"name", T("h")}})})}})}), "missing field `hostId`"},
      {A({identity({{"signers", A({I(1)})}})}), "invalid type: integer `1`, expected map"},
      {A({identity({{"joinExpires", I(-1)}})}), "invalid type: integer `-1`, expected u64"},
      {A({cbor::Value::map(cbor::Map{{I(1), T("x")}})}), "invalid type: integer `1`, expected str"},
      {A({identity({{"name", cbor::Value::floating(1.5)}})}), "invalid type: floating point `1.5`, expected str"},
  };
  for (const auto& [in, text] : cases) {
    auto got = decode_identity_list(in);
    ASSERT_FALSE(got.ok()) << text;
    // The whole text is compared, so rewording a decoder message breaks this test.
    EXPECT_EQ(got.error(), text);
  }
}

TEST(CoreOpsTest, IdentityListSendToPeerAndLabels) {
  // Runs on the script's thread while the test thread waits for replies; each branch must answer,
  // or the waiting call gets no reply.
  CoreScript script([](int fd, const cbor::Value& req) {
    const std::string op = req.find("op")->as_text();
    if (op == "identity.list") {
      FakeCore::send(fd, CoreScript::ack(req, A({M({{"uid", B(Bytes(32, 0xaa))}, {"name", T("me")},
                                                   {"hosts", A({M({{"hostId", B(Bytes(32, 0xbb))}, {"name", T("laptop")}})})}})})));
      return;
    }
    // peer.send: answer by the payload's first byte.
    const auto& args = req.find("args")->as_array();
    // The address travels as five named fields; the peer's online flag is not part of it.
    EXPECT_EQ(args[0], M({{"luid", B(Bytes(32, 1))}, {"ruid", B(Bytes(32, 0xaa))}, {"rhid", B(Bytes(32, 0xbb))},
                          {"rsid", B(Bytes(32, 4))}, {"protocol", T("sync")}}));
    // An ack without data and an ack carrying false both count as sent. Code 507 becomes
    // OutBufferFull whatever its message says, and any other code reaches the caller as a remote
    // error with code and message intact.
    switch (args[1].as_bytes()[0]) {
      case 0: FakeCore::send(fd, M({{"ack", *req.find("id")}})); break;
      case 1: FakeCore::send(fd, CoreScript::ack(req, cbor::Value::boolean(false))); break;
      case 2: FakeCore::send(fd, CoreScript::error(req, 507, "anything")); break;
      default: FakeCore::send(fd, CoreScript::error(req, 311, "No connection.")); break;
    }
  });
  ConnectOptions o;
  o.credential = generate_signing_key();
  auto app = App::connect_fd(script.app_fd(), "probe", o);
  ASSERT_TRUE(app.ok());
  PeerAddress peer{Bytes(32, 1), Bytes(32, 0xaa), Bytes(32, 0xbb), Bytes(32, 4), "sync", true};
  EXPECT_EQ(*(*app)->send_to_peer(peer, {0}), PeerSendOutcome::Sent);
  EXPECT_EQ(*(*app)->send_to_peer(peer, {1}), PeerSendOutcome::Sent);
  EXPECT_EQ(*(*app)->send_to_peer(peer, {2}), PeerSendOutcome::OutBufferFull);
  EXPECT_EQ((*app)->send_to_peer(peer, {3}).error(), SdkError::remote(311, "No connection."));

  // The label joins the identity's name and the host's name, found through ruid 0xaa.. and rhid
  // 0xbb.. in the list the script serves.
  EXPECT_EQ((*app)->peer_display_label(peer), "me:laptop");
  PeerAddress stranger{Bytes(32, 1), Bytes(32, 0x12), Bytes(32, 0x34), Bytes(32, 4), "sync", true};
  // Neither id is in the list, so the label falls back to the first four bytes of each in hex:
  // 0x12 four times gives "12121212".
  EXPECT_EQ((*app)->peer_display_label(stranger), "12121212:34343434");
  auto cached = (*app)->local_identity(Bytes(32, 0xaa));
  // Two layers are checked: the outer result says that the lookup worked, the inner optional that
  // an identity with this uid was found.
  ASSERT_TRUE(cached.ok());
  ASSERT_TRUE(cached->has_value());
  EXPECT_EQ((**cached).name, "me");
}

}  // namespace
}  // namespace velk::sdk
