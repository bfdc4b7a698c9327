// A laptop thief removes the phone (1500), which the tablet sees and keeps
// when it removes the laptop (4000), then adds 04 (5000). Only afterwards
// does the thief hand out what it withheld: "03 adds 09" (1400), "03 takes
// itself off" (1499), and maybe "09 removes the tablet" (3500). The tablet's
// removal passes all of that over, so every device, in whatever order the
// entries reach it, ends as the tablet's own device did without them.
#include <gtest/gtest.h>

#include <initializer_list>
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "identity_log_fixture.h"
#include "identity_write_rules.h"
#include "velk/document/store_ops/entry_allowed.h"

namespace velk::dashboard::testing::withheld_entries {
namespace {

struct World {
  const char* name;
  std::vector<document::SyncItem> ann;       // the tablet's device holds these, in order
  std::vector<document::SyncItem> withheld;  // the thief's, handed out later
  std::set<Bytes> listed;                    // the tablet's device ends with these
};

constexpr std::int64_t kGenesisTime = 300;

// The thief's part, beside a history in which the phone (01) listed the
// laptop (03) and the tablet (02) and then removed a device at 2000.
void add_thief_and_tablet(const IdentityLog& maker, World& w, bool removes_tablet) {
  const auto a = maker.edit(1500, 3, remove_signer(1), removal_of(1));
  const auto h = maker.edit(4000, 2, remove_signer(3), removal_of(3, {&a}));
  w.ann.push_back(a);
  w.ann.push_back(h);
  w.ann.push_back(maker.edit(5000, 2, add_signer(4)));
  w.withheld.push_back(maker.edit(1400, 3, add_signer(9)));
  w.withheld.push_back(maker.edit(1499, 3, remove_signer(3), removal_of(3)));
  if (removes_tablet) w.withheld.push_back(maker.edit(3500, 9, remove_signer(2), removal_of(2)));
}

std::vector<World> worlds(const IdentityLog& maker) {
  std::vector<World> out;
  for (const bool removes_tablet : {false, true}) {
    World added_back{removes_tablet ? "tablet removed and added back; 09 removes the tablet"
                                    : "tablet removed and added back",
                     {maker.edit(900, 1, add_signer(2)), maker.edit(1000, 1, add_signer(3))},
                     {},
                     signer_ids({2, 4})};
    added_back.ann.push_back(maker.edit(2000, 1, remove_signer(2), removal_of(2)));
    added_back.ann.push_back(maker.edit(3000, 1, add_signer(2)));
    add_thief_and_tablet(maker, added_back, removes_tablet);
    out.push_back(std::move(added_back));

    // The phone's removal of the old device (05) comes after the thief's
    // removal of the phone, so it never counts: 05 stays.
    World old_device{removes_tablet ? "an old device removed; 09 removes the tablet" : "an old device removed",
                     {maker.edit(500, 1, add_signer(5)), maker.edit(1000, 1, add_signer(3)),
                      maker.edit(1200, 1, add_signer(2)), maker.edit(2000, 1, remove_signer(5), removal_of(5))},
                     {},
                     signer_ids({2, 4, 5})};
    add_thief_and_tablet(maker, old_device, removes_tablet);
    out.push_back(std::move(old_device));
  }
  return out;
}

void expect_as_the_tablet_ends(const IdentityLog& device, const World& w) {
  EXPECT_EQ(hex_ids(device.listed()), hex_ids(w.listed));
  EXPECT_EQ(hex_ids(current_signers(device)), hex_ids(w.listed));
  const SignersFromLog history = device.history();
  EXPECT_FALSE(history.signers.contains(signer_id(9))) << "09 was listed";
  ASSERT_TRUE(history.signers.contains(signer_id(1)));
  ASSERT_TRUE(history.signers.contains(signer_id(3)));
  EXPECT_EQ(history.signers.at(signer_id(1)).removed_at, 1500);
  EXPECT_EQ(history.signers.at(signer_id(3)).removed_at, 4000);
  for (const auto& item : w.withheld) EXPECT_TRUE(history.passed_over.contains(item.hash));
}

TEST(WithheldEntriesOfARemovedSigner, ChangeNothingInAnyOrder) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  for (const World& w : worlds(maker)) {
    SCOPED_TRACE(w.name);
    {
      SCOPED_TRACE("the tablet's own device");
      const IdentityLog tablet(kGenesisTime, {signer_element(1)});
      for (const auto& item : w.ann) tablet.take(item);
      EXPECT_EQ(hex_ids(tablet.listed()), hex_ids(w.listed));
    }
    // The tablet's device holds its entries in order; the last two are its
    // removal of the laptop and its addition of 04.
    std::vector<const document::SyncItem*> ann, withheld;
    for (const auto& item : w.ann) ann.push_back(&item);
    for (const auto& item : w.withheld) withheld.push_back(&item);
    const auto joined = [](std::initializer_list<std::vector<const document::SyncItem*>> parts) {
      std::vector<const document::SyncItem*> out;
      for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
      return out;
    };
    const std::vector<const document::SyncItem*> before_removal(ann.begin(), ann.end() - 2);
    const std::vector<const document::SyncItem*> removal_on(ann.end() - 2, ann.end());
    const std::vector<const document::SyncItem*> in_order = joined({ann, withheld});
    const std::vector<std::pair<const char*, std::vector<const document::SyncItem*>>> orders{
        {"withheld last", in_order},
        {"withheld first", joined({withheld, ann})},
        {"withheld before the tablet's removal", joined({before_removal, withheld, removal_on})},
        {"all reversed", {in_order.rbegin(), in_order.rend()}},
    };
    for (const auto& [order_name, order] : orders) {
      SCOPED_TRACE(order_name);
      const IdentityLog device(kGenesisTime, {signer_element(1)});
      for (const auto* item : order) device.offer(*item);
      expect_as_the_tablet_ends(device, w);
    }
  }
}


// Every set of what a laptop thief might withhold and hand out after the
// tablet removed the laptop, in both worlds above, with the thief's
// removal of the phone seen by the tablet (and kept) or withheld too: the
// rule's answer is always the tablet's own device's.
std::map<Bytes, SignerFate> fates(const SignersFromLog& history) { return history.signers; }

bool same_fates(const std::map<Bytes, SignerFate>& a, const std::map<Bytes, SignerFate>& b) {
  return a.size() == b.size() && std::all_of(a.begin(), a.end(), [&](const auto& fate) {
           const auto other = b.find(fate.first);
           return other != b.end() && other->second.current == fate.second.current &&
                  other->second.removed_at == fate.second.removed_at;
         });
}

TEST(WithheldEntriesOfARemovedSigner, NoSetOfThemChangesTheAnswer) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const auto genesis = maker.store->persistence->log_for_root(maker.root).value();
  ASSERT_EQ(genesis.size(), 1u);
  const document::EntryAllowed allowed = document::entry_allowed(*maker.store);
  const auto answer = [&](const std::vector<document::SyncItem>& items) {
    std::vector<document::LogEntry> log = genesis;
    for (const auto& item : items) {
      const auto time = static_cast<std::int64_t>(document::Document::from_cbor(item.data).value().get("time")->as_integer());
      log.push_back({item.hash, maker.root, maker.root, std::string("identity"), time, time, item.data, item.signatures});
    }
    std::sort(log.begin(), log.end(), document::merge_order_less);
    return signers_from_log(log, allowed);
  };
  const std::vector<std::pair<const char*, document::SyncItem>> alphabet{
      {"03 adds 09 @1400", maker.edit(1400, 3, add_signer(9))},
      {"03 adds 09 @3999", maker.edit(3999, 3, add_signer(9))},
      {"03 takes itself off @1499", maker.edit(1499, 3, remove_signer(3), removal_of(3))},
      {"03 takes itself off @3000", maker.edit(3000, 3, remove_signer(3), removal_of(3))},
      {"09 removes the tablet @3500", maker.edit(3500, 9, remove_signer(2), removal_of(2))},
      {"09 removes the phone @1450", maker.edit(1450, 9, remove_signer(1), removal_of(1))},
      {"03 locks the signer list @1450", maker.edit(1450, 3, write_rules_locking({"signers"}))},
  };
  const std::vector<std::pair<const char*, std::vector<document::SyncItem>>> histories{
      {"tablet removed and added back",
       {maker.edit(900, 1, add_signer(2)), maker.edit(1000, 1, add_signer(3)),
        maker.edit(2000, 1, remove_signer(2), removal_of(2)), maker.edit(3000, 1, add_signer(2))}},
      {"an old device removed",
       {maker.edit(500, 1, add_signer(5)), maker.edit(1000, 1, add_signer(3)), maker.edit(1200, 1, add_signer(2)),
        maker.edit(2000, 1, remove_signer(5), removal_of(5))}},
  };
  const auto a = maker.edit(1500, 3, remove_signer(1), removal_of(1));
  std::size_t cases = 0;
  for (const auto& [history_name, before] : histories) {
    for (const bool tablet_saw_a : {true, false}) {
      std::vector<document::SyncItem> tablet = before;
      if (tablet_saw_a) tablet.push_back(a);
      tablet.push_back(tablet_saw_a ? maker.edit(4000, 2, remove_signer(3), removal_of(3, {&a}))
                                    : maker.edit(4000, 2, remove_signer(3), removal_of(3)));
      tablet.push_back(maker.edit(5000, 2, add_signer(4)));
      const SignersFromLog alone = answer(tablet);
      ASSERT_TRUE(alone.signers.contains(signer_id(3)));
      ASSERT_FALSE(alone.signers.at(signer_id(3)).current);
      for (unsigned mask = 0; mask < (1u << alphabet.size()); ++mask) {
        std::vector<document::SyncItem> withheld;
        std::string text = std::string(history_name) + (tablet_saw_a ? "; the tablet kept 03's removal of the phone" : "");
        if (!tablet_saw_a) withheld.push_back(a);
        for (std::size_t k = 0; k < alphabet.size(); ++k) {
          if (!(mask & (1u << k))) continue;
          withheld.push_back(alphabet[k].second);
          text += std::string("; ") + alphabet[k].first;
        }
        std::vector<document::SyncItem> held = tablet;
        held.insert(held.end(), withheld.begin(), withheld.end());
        const SignersFromLog got = answer(held);
        ++cases;
        EXPECT_TRUE(same_fates(fates(got), fates(alone))) << text;
        for (const auto& item : withheld) EXPECT_TRUE(got.passed_over.contains(item.hash)) << text;
      }
    }
  }
  EXPECT_EQ(cases, 2u * 2u * 128u);
}

}  // namespace
}  // namespace velk::dashboard::testing::withheld_entries
