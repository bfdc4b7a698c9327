// Two ways a real store ends otherwise than its entries say, both with
// Ann's tablet removed (2000) and listed again (3000) by the phone, and the
// tablet's removal of the stolen laptop (4000).
//  - The device lacks the phone's first listing of the tablet. The laptop's
//    thief writes a removal of an id no entry lists with a retitle (1500),
//    locks the signer list (6000) and signs a copy of the tablet's removal
//    of it. Taken in reverse, two entries a reply, merged beside the
//    store's turn, with a restart halfway, its rows must be its log's
//    replay: the laptop's entries count for nothing, so the name stays
//    "Ann".
//  - The device lacks the phone's removal of the tablet. The thief lists 09
//    (3999), removes the tablet (1500), and signs with 09 beside the laptop
//    a removal of the phone (6000). Taken the thieves' first, three entries
//    a reply, with a restart before fetching again, the device must log
//    what it was offered, so that its log replays as those entries do.
// The second holds whether or not the phone's removal should count (the
// guarantee against a key only the removed laptop lists says it should
// not): the device's log must hold 09's signature of it, as offered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "identity_rule_search.h"
#include "identity_rule_search_store.h"
#include "identity_rule_search_world.h"

namespace velk::dashboard::testing::search::store_rows_and_log_after_thieves_entries {
namespace {

std::vector<const Item*> ann_holds(const Honest& h, const std::vector<std::string>& labels) {
  std::vector<const Item*> out;
  for (const std::string& label : labels) {
    for (const Item& item : h.items) {
      if (item.label == label) out.push_back(&item);
    }
  }
  EXPECT_EQ(out.size(), labels.size());
  return out;
}

const Plan& plan_named(const std::string& name) {
  for (const Plan& p : plans()) {
    if (p.name == name) return p;
  }
  ADD_FAILURE() << name;
  return plans().front();
}

TEST(StoreRowsAndLogAfterThievesEntries, RowsAreTheLogsReplay) {
  const Ann ann;
  const Honest h = honest_world(ann, World{.heard = false, .tablet_added_back = true, .focus = kAddedBack});
  std::vector<const Item*> held = ann_holds(
      h, {"phone adds laptop", "phone removes tablet", "phone adds tablet back", "tablet removes laptop", "tablet adds a key"});
  const Item* removes_laptop = held[3];
  const std::vector<Item> thieves{
      {ann.entry(6000, {by(kLaptop)}, write_rules_locking({"signers"})), "03 locks the signer list", true},
      {ann.entry(1500, {by(kLaptop)}, retitle("thief idle"), removal_notes({kStranger}, {})),
       "03 removes an id no entry lists", true},
      {ann.copy(removes_laptop->entry, {by(kLaptop)}), "03 alone signs a copy", true, removes_laptop},
  };
  for (const Item& item : thieves) held.push_back(&item);
  const Evaluator evaluator(ann);
  Device device(ann);
  EXPECT_TRUE(device.take(held, plan_named("in reverse, replies of two, merged beside the store's turn, a restart halfway")));
  const Outcome replayed = evaluator.replay(device.own_log());
  EXPECT_EQ(describe(device.shown()), describe(replayed));
  EXPECT_EQ(device.rendered_signers(), listed_in(replayed.state));
}

TEST(StoreRowsAndLogAfterThievesEntries, LogReplaysAsTheEntriesOffered) {
  const Ann ann;
  const Honest h = honest_world(ann, World{.tablet_added_back = true, .focus = kAddedBack});
  std::vector<const Item*> held =
      ann_holds(h, {"phone adds laptop", "phone adds tablet back", "tablet removes laptop", "tablet adds a key"});
  const std::vector<Item> thieves{
      {ann.entry(3999, {by(kLaptop)}, add_signer(kThiefKey)), "03 adds 09", true},
      {ann.entry(1500, {by(kLaptop)}, remove_signer(kTablet), removal_notes({kTablet}, {})), "03 removes 02", true},
      {ann.entry(6000, {by(kLaptop), by(kThiefKey)}, remove_signer(kPhone), removal_notes({kPhone}, {})),
       "03 and 09 remove the phone", true},
  };
  for (const Item& item : thieves) held.push_back(&item);
  const Evaluator evaluator(ann);
  Device device(ann);
  EXPECT_TRUE(device.take(held, plan_named("the thieves' first, replies of three, a restart before fetching again")));
  EXPECT_EQ(describe(evaluator.replay(device.own_log())), describe(evaluator.outcome(held)));
}

}  // namespace
}  // namespace velk::dashboard::testing::search::store_rows_and_log_after_thieves_entries
