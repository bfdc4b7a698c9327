// Two stolen devices, the tablet (02) and the laptop (03), sign together a
// removal of the phone (01) at 1500; this device holds the phone's listings
// of both, its removal of the tablet (4100) and its listing of a key (04),
// but not its removal of the laptop, so the removal counts and the laptop
// is left as the one signer. The tablet's thief also lists the laptop again
// and locks the signer list (4050, after its removal: nothing). Taken in
// reverse, two entries a reply, merged beside the store's turn, with a
// restart halfway, the device's rendered signer rows must list the signers
// its log lists.
#include <gtest/gtest.h>

#include <vector>

#include "identity_rule_search.h"
#include "identity_rule_search_store.h"
#include "identity_rule_search_world.h"

namespace velk::dashboard::testing::search::rendered_signers_after_two_thieves_removal {
namespace {

TEST(RenderedSignersAfterTwoThievesRemoval, AreThoseTheLogLists) {
  const Ann ann;
  const Honest h = honest_world(ann, World{.tablet_stolen = true, .focus = kTwoThieves});
  // Ann's: the phone lists the laptop and the tablet, removes the tablet,
  // lists a key.
  std::vector<const Item*> held;
  for (const char* label : {"phone adds laptop", "phone adds tablet", "phone removes tablet", "phone adds a key"}) {
    for (const Item& item : h.items) {
      if (item.label == label) held.push_back(&item);
    }
  }
  ASSERT_EQ(held.size(), 4u);
  const std::vector<Item> thieves{
      {ann.entry(4050, {by(kTablet)}, add_signer(kLaptop)), "02 adds the laptop back", true},
      {ann.entry(4050, {by(kTablet)}, write_rules_locking({"signers"})), "02 locks the signer list", true},
      {ann.entry(1500, {by(kTablet), by(kLaptop)}, remove_signer(kPhone), removal_notes({kPhone}, {})),
       "02 and 03 remove the phone", true},
  };
  for (const Item& item : thieves) held.push_back(&item);
  const Plan* plan = nullptr;
  for (const Plan& p : plans()) {
    if (p.order == Plan::Order::Reversed && p.reply == 2 && p.beside_turn) plan = &p;
  }
  ASSERT_NE(plan, nullptr);
  const Evaluator evaluator(ann);
  Device device(ann);
  EXPECT_TRUE(device.take(held, *plan));
  const Outcome replayed = evaluator.replay(device.own_log());
  EXPECT_EQ(device.rendered_signers(), listed_in(replayed.state));
  EXPECT_EQ(describe(device.shown()), describe(replayed));
}

}  // namespace
}  // namespace velk::dashboard::testing::search::rendered_signers_after_two_thieves_removal
