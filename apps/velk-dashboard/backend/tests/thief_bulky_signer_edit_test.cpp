// A signer edit that leaves the list as it was, kept by its signer's
// removal, is not what the proof of a later device needs, however large.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "core_signed_edits.h"
#include "identity_log_fixture.h"
#include "velk/core/identity/signer_proof.h"
#include "velk/dashboard/core_mirror.h"
#include "velk/dashboard/signer_proof_push.h"

namespace velk::dashboard::testing::bulky_kept_signer_edit {

// A stolen laptop writes E before the owner notices: an $addToSet of the
// phone's listing (no change of who signs) carrying 11 KiB in another
// field, under the entry bound of 12 KiB the store takes signer edits to.
// The phone's removal of the laptop keeps E as its device writes removals
// (every entry of the laptop that counts), and the phone then adds a
// replacement. The proof of the replacement needs the last entry that
// decided the phone before the replacement's addition: E. Genesis, E and
// that addition pass the 12 KiB proof bound, so no proof is pushed and the
// replacement is never proven to another core.
TEST(ThiefBulkySignerEdit, TheReplacementIsStillProven) {
  struct Row {
    const char* what;
    std::size_t note;
  };
  // The first row is the control: the same history with a small E.
  for (const Row& row : {Row{"E carrying 1 KiB", 1024}, Row{"E carrying 11 KiB", 11 * 1024}}) {
    SCOPED_TRACE(row.what);
    const Keys phone(1), laptop(2), replacement(3);
    const IdentityLog log(1000, {phone.listing()});
    log.take(signed_as_core(log.edit(2000, 1, signers_op("$push", laptop.listing())), log.uid, 2000, phone));
    const auto bulky = signed_as_core(
        log.edit(2500, 1, signers_op("$addToSet", phone.listing()), {{"note", cbor::Value::bytes(Bytes(row.note, 7))}}),
        log.uid, 2500, laptop);
    ASSERT_TRUE(velk_signer_entry_readable(log.uid.data(), bulky.data)) << "the core's reader refuses it itself";
    log.offer(bulky);
    log.take(signed_as_core(
        log.edit(4000, 1,
                 signers_op("$pull", cbor::Value::map({{cbor::Value::text("signerId"), cbor::Value::bytes(laptop.id())}})),
                 {{kRemovedSigners, cbor::Value::array({cbor::Value::bytes(laptop.id())})},
                  {kKeptEntries,
                   cbor::Value::array({cbor::Value::bytes(Bytes(bulky.hash.bytes().begin(), bulky.hash.bytes().end()))})}}),
        log.uid, 4000, phone));
    log.take(signed_as_core(log.edit(5000, 1, signers_op("$push", replacement.listing())), log.uid, 5000, phone));
    ASSERT_EQ(hex_ids(log.listed()), hex_ids(std::set<Bytes>{phone.id(), replacement.id()}));

    ProofCore core{log.uid, {}};
    MirrorEnv env;
    env.core = core.call();
    env.store = log.store.get();
    SignerProofPusher().run(env);
    if (core.proof.empty()) {
      ADD_FAILURE() << "no proof pushed: the replacement is proven to no core";
      continue;
    }
    EXPECT_EQ(velk_prove_signer(log.uid.data(), replacement.key.public_key, core.proof).verdict,
              velk_proof_verdict::proven);
    EXPECT_NE(velk_prove_signer(log.uid.data(), laptop.key.public_key, core.proof).verdict, velk_proof_verdict::proven);
  }
}

}  // namespace velk::dashboard::testing::bulky_kept_signer_edit
