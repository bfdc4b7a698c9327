// A thief holding the laptop (02), removed by an honest device, removes that
// device (or the one that enrolled it) with a removal dated after its own.
// Alone, that removal changes nothing. The thief then lists a key of its own
// (09) in an entry dated after its removal (which counts for nothing, so 09
// is listed nowhere) and has 09 sign the removal beside the laptop. A
// signature that stands nowhere must not make the removal count: the
// honest removal stays, the laptop stays removed and 09 is never listed.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::removal_cosigned_by_a_thiefs_key {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(RemovalCosignedByAThiefsKey, ChangesNothing) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  struct Case {
    const char* name;
    std::vector<document::SyncItem> honest;
    std::uint8_t thief_removes;
    std::vector<std::uint8_t> listed;
  };
  const std::vector<Case> cases{
      // The phone lists the tablet (03) before the laptop; the tablet
      // removes the laptop.
      {"the thief removes its remover",
       {maker.edit(150, 1, add_signer(3)), maker.edit(200, 1, add_signer(2)),
        maker.edit(1000, 3, remove_signer(2), removal_of(2))},
       3,
       {1, 3}},
      // The laptop's remover (05) was enrolled by 03.
      {"the thief removes its remover's enroller",
       {maker.edit(800, 1, add_signer(3)), maker.edit(850, 3, add_signer(5)), maker.edit(900, 1, add_signer(2)),
        maker.edit(1000, 5, remove_signer(2), removal_of(2))},
       3,
       {1, 3, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const document::SyncItem adds_own_key = maker.edit(1500, 2, add_signer(9));
    const document::SyncItem alone = maker.edit(2000, 2, remove_signer(c.thief_removes), removal_of(c.thief_removes));
    document::SyncItem cosigned = alone;
    cosigned.signatures->push_back(signature_of(maker, 9));
    for (const bool with_own_key : {false, true}) {
      SCOPED_TRACE(with_own_key ? "cosigned by the thief's key" : "signed by the laptop alone");
      const IdentityLog device(kGenesisTime, {signer_element(1)});
      for (const auto& item : c.honest) device.offer(item);
      device.offer(adds_own_key);
      device.offer(with_own_key ? cosigned : alone);
      std::set<Bytes> expected;
      for (const std::uint8_t n : c.listed) expected.insert(signer_id(n));
      EXPECT_EQ(hex_ids(device.listed()), hex_ids(expected));
      EXPECT_EQ(hex_ids(current_signers(device)), hex_ids(expected));
      const SignersFromLog history = device.history();
      ASSERT_TRUE(history.signers.contains(signer_id(2)));
      EXPECT_EQ(history.signers.at(signer_id(2)).removed_at, 1000);
      EXPECT_TRUE(history.passed_over.contains(alone.hash));
      EXPECT_TRUE(history.passed_over.contains(adds_own_key.hash));
    }
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::removal_cosigned_by_a_thiefs_key
