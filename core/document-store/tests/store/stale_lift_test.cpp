// An entry of an identity document that its history passes over (a removed
// device's) changes nothing and fetches nothing again, also when it rides in
// the same reply ahead of an entry refused for that identity's signer.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "refused_fixture.h"
#include "passes_over_removed.h"

namespace velk::document {
namespace stale_lift {

using namespace refused_fixture;

const Bytes kDevice{0xd1}, kJunkSigner{0xd2}, kRemovedDevice{0x77};
const Bytes kHonest(32, 0x51), kHostile(32, 0x66);

using testing::PassesOverRemoved;

SyncItem item_of(const Document& d, const Bytes& uid, const Bytes& signer) {
  SyncItem item;
  item.data = d.hashable_bytes().value();
  item.hash = sha256_digest(item.data);
  item.signatures = std::vector<Signature>{{uid, "ed25519", Bytes(64, 3), signer, {}}};
  return item;
}

// The honest peer's entry waits for the identity's document. A hostile peer
// sends, in one reply, an entry of that identity document its history
// passes over and then junk whose signature fails for that identity: the
// junk's check was made before the passed-over entry was logged. Nothing
// the honest peer sent is to be fetched again, and its entry still waits.
TEST(StaleLift, APassedOverIdentityEntryInTheReplyLiftsNoOtherPeersWait) {
  for (const bool inert_ahead : {false, true}) {
    SCOPED_TRACE(inert_ahead ? "junk behind a passed-over identity entry" : "junk alone");
    Scratch dir;
    Reader reader(dir.ds());
    reader.store->set_log_rule("identity", std::make_shared<PassesOverRemoved>());
    Document id;
    id.set("_type", cbor::Value::text("identity"));
    id.set("title", cbor::Value::text("reader"));
    id.set("time", cbor::Value::integer(1000));
    id.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("any")}}));
    SyncItem genesis;
    genesis.data = id.hashable_bytes().value();
    genesis.hash = sha256_digest(genesis.data);
    const Bytes uid(genesis.hash.bytes().begin(), genesis.hash.bytes().end());
    genesis.signatures = std::vector<Signature>{{uid, "ed25519", Bytes(64, 3), Bytes{1}, {}}};
    reader.from = kHonest;
    ASSERT_EQ(reader.take(genesis), Kind::Applied);

    reader.verifier().by_signer[kDevice] = VerifyOutcome::Invalid;
    reader.verifier().by_signer[kJunkSigner] = VerifyOutcome::Invalid;
    const NoteLog honest = note_log("honest", uid);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(reader.take(item_of(Document::from_cbor(honest.genesis.data).value(), uid, kDevice)), Kind::Refused);

    Document inert;
    inert.set("root", cbor::Value::bytes(uid));
    inert.set("prev", cbor::Value::bytes(uid));
    inert.set("uid", cbor::Value::bytes(uid));
    inert.set("time", cbor::Value::integer(5000));
    inert.set("removed", cbor::Value::boolean(true));
    inert.set("update", cbor::Value::map({{cbor::Value::text("$set"),
                                           cbor::Value::map({{cbor::Value::text("title"), cbor::Value::text("x")}})}}));
    const NoteLog junk = note_log("junk", uid);
    reader.from = kHostile;
    std::vector<SyncItem> reply{item_of(Document::from_cbor(junk.genesis.data).value(), uid, kJunkSigner)};
    if (inert_ahead) reply.insert(reply.begin(), item_of(inert, uid, kRemovedDevice));
    const auto kinds = reader.take(reply);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_EQ(kinds.back(), Kind::Refused);
    if (inert_ahead) {
      ASSERT_TRUE(reader.holds(reply.front()));
    }
    EXPECT_EQ(reader.wanted_from().count(kHonest), 0u) << "the honest peer's cursors start over";
    EXPECT_TRUE(reader.store->persistence->is_refused(honest.genesis.hash).value());
  }
}

}  // namespace stale_lift
}  // namespace velk::document
