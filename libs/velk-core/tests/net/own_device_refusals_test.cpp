// When this device takes itself for removed from one of its identities: by
// the refusals its dials met, over core seconds the test drives.
#include "velk/core/net/own_device_refusals.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr int kNeeded = velk_own_device_refusals::kRefusalsNeeded;
constexpr uint32_t kSpan = velk_own_device_refusals::kSecondsNeeded;

struct ids {
  uint8_t uid[32] = {1};
  uint8_t other_uid[32] = {2};
  uint8_t signer[32] = {3};
  uint8_t new_signer[32] = {4};
  uint8_t laptop[32] = {7};
  uint8_t phone[32] = {8};
};

TEST(OwnDeviceRefusals, RepeatedRefusalsOverAMinuteMakeTheSuspicion) {
  static_assert(kNeeded == 3 && kSpan == 60, "the rows below are written for 3 refusals over 60 s");
  struct row {
    const char* what;
    std::vector<uint32_t> refused_at;  // core seconds, all by the laptop
    bool suspected;
  };
  const row rows[] = {
      {"three over exactly a minute", {100, 130, 160}, true},
      {"many within moments", {100, 101, 102, 103, 104, 159}, false},
      {"two, however far apart", {100, 400}, false},
      {"three, the last a minute after the first", {100, 100, 160}, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ids id;
    velk_own_device_refusals refusals;
    bool changes = false;
    for (uint32_t at : r.refused_at) {
      EXPECT_FALSE(refusals.suspected(id.uid, id.signer));
      changes = refusals.refused(id.uid, id.signer, id.laptop, at) || changes;
    }
    EXPECT_EQ(refusals.suspected(id.uid, id.signer), r.suspected);
    EXPECT_EQ(changes, r.suspected) << "a change is reported exactly when the suspicion starts";
    EXPECT_FALSE(refusals.suspected(id.other_uid, id.signer)) << "another identity is not concerned";
    EXPECT_FALSE(refusals.suspected(id.uid, id.new_signer)) << "a new signer of the identity starts from nothing";
  }
}

// A device that answers lists this one: while its last word is an answer,
// the others' refusals are those of devices the addition has not reached.
TEST(OwnDeviceRefusals, ADeviceThatAnswersHoldsTheSuspicionOff) {
  ids id;
  velk_own_device_refusals refusals;
  EXPECT_FALSE(refusals.answered(id.uid, id.signer, id.phone));
  for (uint32_t at : {100u, 130u, 160u, 190u}) EXPECT_FALSE(refusals.refused(id.uid, id.signer, id.laptop, at));
  EXPECT_FALSE(refusals.suspected(id.uid, id.signer));

  // Then the phone refuses too (the removal reached it): every device that
  // answers refuses.
  EXPECT_TRUE(refusals.refused(id.uid, id.signer, id.phone, 220));
  EXPECT_TRUE(refusals.suspected(id.uid, id.signer));
  // An answer again ends it.
  EXPECT_TRUE(refusals.answered(id.uid, id.signer, id.phone));
  EXPECT_FALSE(refusals.suspected(id.uid, id.signer));
}

// Any link with a device of the identity (coming up, or ending) starts the
// while again, for every signer of it, and for it only.
TEST(OwnDeviceRefusals, ALinkWithADeviceOfTheIdentityStartsOver) {
  ids id;
  velk_own_device_refusals refusals;
  for (uint32_t at : {100u, 130u, 160u}) {
    refusals.refused(id.uid, id.signer, id.laptop, at);
    refusals.refused(id.other_uid, id.signer, id.laptop, at);
  }
  ASSERT_TRUE(refusals.suspected(id.uid, id.signer));
  EXPECT_TRUE(refusals.linked(id.uid));
  EXPECT_FALSE(refusals.suspected(id.uid, id.signer));
  EXPECT_TRUE(refusals.suspected(id.other_uid, id.signer));
  EXPECT_FALSE(refusals.linked(id.uid)) << "nothing changes twice";

  // Counting starts again from the next refusal.
  EXPECT_FALSE(refusals.refused(id.uid, id.signer, id.laptop, 170));
  EXPECT_FALSE(refusals.refused(id.uid, id.signer, id.laptop, 200));
  EXPECT_FALSE(refusals.refused(id.uid, id.signer, id.laptop, 229));
  EXPECT_TRUE(refusals.refused(id.uid, id.signer, id.laptop, 230));
}

}  // namespace
