// A removed signer comes back only through the identity document: an edit
// that lists it again. From then on the history counts it current and the
// join Ann once accepted offers its key to the core again; in between, the
// join does not bring it back.
#include "signer_removal_fixture.h"

namespace velk::dashboard::testing {
namespace {

TEST_F(SignerRemovalFixture, ASignerTheDocumentAddsBackReturnsToTheCore) {
  const Bytes key(32, 0x4B);
  const document::Hash joined = document::sha256_digest(key);
  const Bytes tablet(joined.bytes().begin(), joined.bytes().end());
  const cbor::Value listed_tablet = map({{"signerId", b(tablet)}, {"name", t("tablet")}, {"pubkey", b(key)}});
  ASSERT_NO_FATAL_FAILURE(edit(uid, push(listed_tablet)));
  add("request", map({{"uid", b(uid)}, {"ruid", b(Bytes(32, 0x7E))}, {"kind", t("joinRequest")},
                      {"status", t("accepted")}, {"decided", cbor::Value::integer(1)},
                      {"signers", cbor::Value::array({map({{"pubkey", b(key)}, {"name", t("tablet")}})})}}),
      uid);
  push_join_window(env);
  ASSERT_EQ(core.count("identity.signer.add"), 1);

  ASSERT_NO_FATAL_FAILURE(edit(uid, pull(tablet)));
  core.find(uid)->signers.pop_back();  // as the push takes it out of the core
  push_join_window(env);
  EXPECT_EQ(core.count("identity.signer.add"), 1);
  EXPECT_TRUE(read_signer_history(rendered, uid, store.get()).removed.contains(hex_encode(tablet)));

  ASSERT_NO_FATAL_FAILURE(edit(uid, push(listed_tablet)));
  const SignerHistory history = read_signer_history(rendered, uid, store.get());
  EXPECT_TRUE(history.current.contains(hex_encode(tablet)));
  EXPECT_FALSE(history.removed.contains(hex_encode(tablet)));
  push_join_window(env);
  EXPECT_EQ(core.count("identity.signer.add"), 2) << "the join did not offer the tablet added back";
}

}  // namespace
}  // namespace velk::dashboard::testing
