// A signer removed by a process that died after the removal committed to
// ds.db and before its render: the next start renders the identity again in
// full (start_dashboard_services does it before the mirror runs), so the
// mirror does not copy the core's signer back into the document and the push
// takes it out of the core.
#include "signer_removal_fixture.h"
#include "velk/document/store_ops/render_handover.h"

namespace velk::dashboard::testing {
namespace {

struct DiedAfterCommit {};

TEST_F(SignerRemovalFixture, ASignerRemovedJustBeforeTheProcessDiedStaysRemovedAfterTheNextStart) {
  store->commit_order->before_render = [] { throw DiedAfterCommit{}; };
  auto removal = document::parse_update(pull(kLaptop));
  ASSERT_TRUE(removal.ok());
  document::EditFilter filter{document::FilterPredicate::eq("hash", b(uid))};
  EXPECT_THROW((void)document::edit(*store, std::move(filter), removal.value(), uid, std::nullopt),
               DiedAfterCommit);

  // The next start: both databases opened again, the types registered, the
  // roots a dead process left unrendered rendered in full.
  store.reset();
  rendered.reset();
  open_databases();
  document::render_stale_roots(*store);
  expect_laptop_stays_removed();
}

}  // namespace
}  // namespace velk::dashboard::testing
