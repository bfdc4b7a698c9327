// A signer removed while rendered.db fails: the removal still reaches the
// signer history, so the next mirror pass does not copy the core's signer
// back into the document and the push takes it out of the core.
#include <memory>
#include <string>
#include <vector>

#include "failing_renders.h"
#include "signer_removal_fixture.h"

namespace velk::dashboard::testing {
namespace {

TEST_F(SignerRemovalFixture, ASignerRemovedWhileItsRenderFailsStaysRemovedEverywhere) {
  // Once: the render in full tried at once mends it. Twice: the identity
  // stays stale until its next render, the mirror's edit of its hosts.
  for (const int failures : {1, 2}) {
    SCOPED_TRACE(std::to_string(failures) + " failed renders");
    TearDown();
    SetUp();
    auto renders = std::make_shared<RendersFailing>(store->render_handler);
    store->render_handler = renders;

    renders->failures = failures;
    edit(uid, pull(kLaptop));
    EXPECT_EQ(renders->failures, 0);
    expect_laptop_stays_removed();
  }
}

// While every render fails, the rendered identity still lists the laptop:
// the push must not put back into the core what the document's history
// removed, pass after pass.
TEST_F(SignerRemovalFixture, ASignerRemovedWhileRendersKeepFailingIsNotPutBackIntoTheCore) {
  auto renders = std::make_shared<RendersFailing>(store->render_handler);
  store->render_handler = renders;
  renders->failures = 1000;
  edit(uid, pull(kLaptop));
  for (int run = 0; run < 3; ++run) {
    mirror_identities(env);
    push_signers(env);
  }
  EXPECT_EQ(held(uid), (std::vector<Bytes>{kDevice, kPhone}));
  EXPECT_EQ(core.count("identity.signer.add"), 0);
}

}  // namespace
}  // namespace velk::dashboard::testing
