// A signer whose listing counts only once its own removal of a thief does
// (the thief removed the device that listed it, or locked the signer list,
// dated before) signs that
// removal with a key the history lists, under the id that is the key's hash:
// a device takes it in any order. Checked only against the signers its
// history counts without it, the removal's signer is unknown when the
// thief's entry came first, and the device ends otherwise than one that
// took the removal before the thief's entry.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "identity_rule_search_store.h"

namespace velk::dashboard::testing::search {
namespace {

std::set<std::string> current(const Outcome& o) {
  std::set<std::string> out;
  for (const auto& [id, fate] : o.signers) {
    if (fate.current) out.insert(id_label(id));
  }
  return out;
}

// The phone (01) lists the laptop (03) at 1000 and the tablet (02) at
// 3000; the laptop's thief, dated before that, removes the phone (naming
// nothing) or locks the signer list; the tablet removes the laptop at 4000,
// keeping nothing. The rule, over those four entries, keeps the phone and
// the tablet; so too where the device also holds the phone's removal of the
// tablet (2000) and the listing at 3000 is its addition back (the first
// listing, before the theft, never reached this device).
TEST(SignerListedOnceItsRemovalCounts, ItsRemovalIsTakenInEveryOrder) {
  const Ann ann;
  const Evaluator evaluator(ann);
  struct Case {
    const char* what;
    cbor::Value thiefs;
  };
  const std::vector<Case> cases = {
      {"the thief removes the phone", remove_signer(kPhone)},
      {"the thief locks the signer list", write_rules_locking({"signers"})},
  };
  for (const bool removed_before : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (removed_before ? ", the tablet removed before" : ""));
      std::vector<Item> items = {
          {ann.entry(1000, {by(kPhone)}, add_signer(kLaptop)), "phone adds laptop"},
          {ann.entry(1500, {by(kLaptop)}, c.thiefs), c.what, true},
          {ann.entry(3000, {by(kPhone)}, add_signer(kTablet)), "phone adds tablet"},
          {ann.entry(4000, {by(kTablet)}, remove_signer(kLaptop), removal_notes({kLaptop}, {})),
           "tablet removes laptop"},
      };
      if (removed_before) {
        items.push_back({ann.entry(2000, {by(kPhone)}, remove_signer(kTablet), removal_notes({kTablet}, {})),
                         "phone removes tablet"});
      }
      std::vector<const Item*> held;
      for (const Item& item : items) held.push_back(&item);
      ASSERT_EQ(current(evaluator.outcome(held)), (std::set<std::string>{"01", "02"}));
      for (const Plan& plan : plans()) {
        SCOPED_TRACE(plan.name);
        Device device(ann);
        EXPECT_TRUE(device.take(held, plan));
        EXPECT_EQ(device.own_log().size(), items.size() + 1) << "an entry is missing";
        EXPECT_EQ(current(device.shown()), (std::set<std::string>{"01", "02"}));
      }
    }
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::search
