// Documents travelling between two devices: each a dashboard backend with its
// own embedded core on loopback and its own state directory.
#include "sync_pair_fixture.h"

namespace velk::dashboard::testing {
namespace {

TEST_F(SyncPair, ADocumentCreatedOnAAppearsOnB) {
  const auto hash = add(*a_, ann_, shared_note("first"));
  ASSERT_EQ(hash.size(), 32u);
  EXPECT_TRUE(eventually([&] { return title_on(*b_, hash) == "first"; })) << state();
}

}  // namespace
}  // namespace velk::dashboard::testing
