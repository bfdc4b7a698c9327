// Requests that wait for the owner: what answers them, and what strangers'
// requests may hold of the core.
#include <memory>

#include "certificates.h"
#include "e2e_fixture.h"
#include "request_result.h"
#include "test_peer.h"
#include "velk/core/identity/request_store.h"

namespace velk_test {
namespace {

// Xavier's phone parks a request to Bob and keeps its link. The owner then
// adds Xavier from a code: the phone is answered "accepted" only when that
// code, and so the contact stored, holds the phone's key.
TEST(WaitingRequest, IsAnsweredAcceptedOnlyWhenTheStoredContactHoldsItsKey) {
  peer_keys laptop{91}, phone{92};
  genesis_made xavier = genesis_of("Xavier", laptop, 11);
  const bytes from_phone = certificate(exported(xavier.uid, "Xavier", phone), phone, phone, bytes{0xA0},
                                       proof_of(xavier.document, {added_by(xavier, laptop, phone)}));
  struct row {
    const char* code_lists;
    const peer_keys* listed;
    bool answered;
  };
  const row rows[] = {{"the laptop", &laptop, false}, {"the phone", &phone, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.code_lists);
    node b;
    b.start(93);
    b.make_identity("Bob");
    test_peer p(xavier.uid, phone, phone);
    ASSERT_TRUE(p.handshake(b.port, b.uid, b.host_id, true)) << b.proc.log();
    ASSERT_EQ(text_at(p.call("contactRequest", cb::array({from_phone}), 1).value_or(bytes{}), "data.status"),
              "pending")
        << b.proc.log();

    b.admin->call("identity.contact.import", cb::array({cb::blob(exported(xavier.uid, "Xavier", *r.listed))}));
    bytes added = b.admin->call("identity.contact.add", cb::array({cb::blob(b.uid), cb::blob(xavier.uid)}));
    ASSERT_NE(diag(added).find("true"), std::string::npos) << diag(added);
    if (r.answered) {
      EXPECT_FALSE(mentions(b.requests(), xavier.uid)) << b.requests();
      EXPECT_TRUE(p.closed_by_core()) << b.proc.log();
      continue;
    }
    EXPECT_NE(b.requests().find("\"status\": \"pending\""), std::string::npos) << b.requests();
    // A result would have been sent before the add was answered, so before
    // the answer to this ping (or the end of the link).
    p.answers_ping();
    EXPECT_FALSE(heard_request_result(p)) << b.proc.log();
  }
}

// Asks `b`'s Bob as the identity `g` made with `key`, from 127.0.0.<source>,
// on `link` while the core keeps it open (a new link otherwise): the
// reply's status, or its error code.
std::string ask(node& b, std::unique_ptr<test_peer>& link, uint8_t source, const genesis_made& g,
                const peer_keys& key, const bytes& meta = bytes{0xA0}) {
  static int32_t id = 0;
  bytes cert = certificate(exported(g.uid, "Asker", key), key, key, meta, proof_of(g.document));
  std::optional<bytes> reply;
  // A link the core ended as the request went is replaced once.
  for (int attempt = 0; attempt < 2 && !reply; ++attempt) {
    if (!link || link->eof || link->closed) {
      // Links from one address are few at a time: the core may not yet have
      // let go of the one before.
      bool linked = wait_until([&] {
        link = std::make_unique<test_peer>(g.uid, key, key);
        link->source = 0x7F000000u | source;
        return link->handshake(b.port, b.uid, b.host_id, true);
      });
      if (!linked) return "no link";
    }
    reply = link->call("contactRequest", cb::array({cert}), ++id);
  }
  if (!reply) return "no reply";
  auto code = int_at(*reply, "data.code");
  return code ? std::to_string(*code) : text_at(*reply, "data.status");
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One key sends 200 contact requests on one link, each for a new identity
// of its own making with 480 bytes of meta; ten keys send one each from
// another address. The requests the bounds let wait are the newest, the
// owner sees them listed, an earlier request from elsewhere still waits,
// and a decline made after the flood holds across a restart.
TEST(WaitingRequest, AFloodLeavesTheListTheFileAndTheOwnersDecline) {
  node b;
  b.start(94);
  b.make_identity("Bob");
  peer_keys genuine{95}, flooder{96};
  genesis_made gina = genesis_of("Gina", genuine, 12);
  std::unique_ptr<test_peer> link;
  ASSERT_EQ(ask(b, link, 3, gina, genuine), "pending") << b.proc.log();

  const bytes meta = cb::map({{"note", cb::text(std::string(470, 'm'))}});
  std::unique_ptr<test_peer> flood;
  std::vector<bytes> flood_uids;
  for (int i = 0; i < 200; ++i) {
    genesis_made g = genesis_of("Flood", flooder, 1000 + static_cast<uint64_t>(i));
    ASSERT_EQ(ask(b, flood, 2, g, flooder, meta), "pending") << i << b.proc.log();
    flood_uids.push_back(g.uid);
  }
  std::vector<std::unique_ptr<peer_keys>> many;
  for (int i = 0; i < 10; ++i) {
    many.push_back(std::make_unique<peer_keys>(static_cast<uint8_t>(120 + i)));
    std::unique_ptr<test_peer> one;
    ASSERT_EQ(ask(b, one, 4, genesis_of("Many", *many.back(), 2000 + static_cast<uint64_t>(i)), *many.back()),
              "pending")
        << i << b.proc.log();
  }

  std::string listed = b.requests();
  EXPECT_EQ(int_at(b.admin->call("identity.contact.request.list"), "data.code"), std::nullopt) << listed;
  EXPECT_EQ(count_of(listed, fingerprint_of(flooder)), kVelkWaitingPerKey) << listed;
  for (size_t i = 0; i < flood_uids.size(); ++i) {
    EXPECT_EQ(mentions(listed, flood_uids[i]), i >= flood_uids.size() - kVelkWaitingPerKey) << i;
  }
  size_t from_many = 0;
  for (int i = 0; i < 10; ++i) {
    from_many += count_of(listed, fingerprint_of(*many[static_cast<size_t>(i)]));
    EXPECT_EQ(count_of(listed, fingerprint_of(*many[static_cast<size_t>(i)])), i >= 2 ? 1u : 0u) << i;
  }
  EXPECT_EQ(from_many, kVelkWaitingPerAddress);
  EXPECT_TRUE(mentions(listed, gina.uid)) << listed;
  EXPECT_EQ(b.proc.log().find("request db: encode failed"), std::string::npos) << b.proc.log();

  ASSERT_NE(diag(b.admin->call("identity.contact.request.decline", cb::array({cb::blob(b.uid), cb::blob(gina.uid)})))
                .find("true"),
            std::string::npos);
  b.restart();
  listed = b.requests();
  EXPECT_TRUE(mentions(listed, gina.uid)) << listed;
  EXPECT_EQ(count_of(listed, "\"status\": \"declined\""), 1u) << listed;
  link.reset();
  EXPECT_EQ(ask(b, link, 3, gina, genuine), "460") << b.proc.log();
}

}  // namespace
}  // namespace velk_test
