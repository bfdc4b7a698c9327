// An identity document deleted and restored lists its signers again, and
// so must its rendered signer rows: the page and the signer history read
// without the store show who signs for the identity from those rows.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "identity_log_fixture.h"
#include "velk/dashboard/rendered_rows.h"
#include "velk/document/editing/update.h"

namespace velk::dashboard::testing {
namespace {

cbor::Value flag(bool restore) {
  document::Update u;
  (restore ? u.is_restore : u.is_delete) = true;
  return u.to_cbor();
}

// The phone (01) lists the tablet (02) at 1000, deletes the identity
// document at 2000 and restores it at 3000, the entries taken in either
// order.
TEST(IdentityRestored, ItsRenderedSignerRowsAreCurrentAgain) {
  for (const bool restore_first : {false, true}) {
    SCOPED_TRACE(restore_first ? "the restore taken first" : "the deletion taken first");
    const IdentityLog log(500, {signer_element(1)});
    const auto adds_tablet = log.edit(1000, 1, add_signer(2));
    const auto deletion = log.edit(2000, 1, flag(false));
    auto restore = log.edit(3000, 1, flag(true));
    {
      // A restore follows its tombstone.
      auto envelope = document::Document::from_cbor(restore.data).value();
      envelope.set("prev", hash_of(deletion));
      restore.data = envelope.hashable_bytes().value();
      restore.hash = document::sha256_digest(restore.data);
    }
    log.take(adds_tablet);
    log.take(restore_first ? restore : deletion);
    log.take(restore_first ? deletion : restore);
    ASSERT_TRUE(log.store->persistence->get_document(log.root).value()) << "the identity document is not back";
    EXPECT_EQ(log.listed(), signer_ids({1, 2}));
    const SignerHistory rows = read_signer_history(log.rendered, log.uid);
    EXPECT_EQ(rows.current, signer_hexes({1, 2}));
    EXPECT_TRUE(rows.removed.empty());
  }
}

}  // namespace
}  // namespace velk::dashboard::testing
