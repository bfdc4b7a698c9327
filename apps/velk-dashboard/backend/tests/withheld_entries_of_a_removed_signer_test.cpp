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

// One history, split by who holds what. The test offers both parts to fresh devices in several
// orders and expects the same signers each time.
struct World {
  const char* name;
  // This is the order of arrival, not of time: the thief's entry of 1500 stands after the phone's
  // of 2000 and 3000. The last two must be the tablet's removal of the laptop and its listing of
  // 04, since the test splits the vector there.
  std::vector<document::SyncItem> ann;       // the tablet's device holds these, in order
  std::vector<document::SyncItem> withheld;  // the thief's, handed out later
  std::set<Bytes> listed;                    // the tablet's device ends with these
};

// Earlier than the first edit built on it (500). The maker and the devices must use the same time
// and the same first signer, so that what the maker signs fits the log each device starts from.
constexpr std::int64_t kGenesisTime = 300;

// The thief's part, beside a history in which the phone (01) listed the
// laptop (03) and the tablet (02) and then removed a device at 2000.
void add_thief_and_tablet(const IdentityLog& maker, World& w, bool removes_tablet) {
  const auto a = maker.edit(1500, 3, remove_signer(1), removal_of(1));
  // Naming a among the kept entries is what makes the phone's removal at 1500 stand after the
  // laptop itself is removed. The entries withheld below are named by no removal here.
  const auto h = maker.edit(4000, 2, remove_signer(3), removal_of(3, {&a}));
  w.ann.push_back(a);
  w.ann.push_back(h);
  w.ann.push_back(maker.edit(5000, 2, add_signer(4)));
  // By time alone these two would count: 03 was listed at 1000 and signs them before 1500. If the
  // one at 1499 counted, 03 would be off before it removed the phone, and its own removal would
  // read 1499 instead of 4000.
  w.withheld.push_back(maker.edit(1400, 3, add_signer(9)));
  w.withheld.push_back(maker.edit(1499, 3, remove_signer(3), removal_of(3)));
  // 09 has no listing but the withheld one of 1400. Dated 3500, this entry would take the tablet
  // off before its removal of the laptop at 4000 if that listing counted.
  if (removes_tablet) w.withheld.push_back(maker.edit(3500, 9, remove_signer(2), removal_of(2)));
}

// Gives four worlds: two histories, each with and without 09's removal of the tablet.
std::vector<World> worlds(const IdentityLog& maker) {
  std::vector<World> out;
  for (const bool removes_tablet : {false, true}) {
    World added_back{removes_tablet ? "tablet removed and added back; 09 removes the tablet"
                                    : "tablet removed and added back",
                     {maker.edit(900, 1, add_signer(2)), maker.edit(1000, 1, add_signer(3))},
                     {},
                     signer_ids({2, 4})};
    // This pair is dated after the phone's removal at 1500. 02 ends up listed whether both entries
    // count or neither does, because it was first listed at 900.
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

// Compares two readings of the current signers, listed() and current_signers, and then the history
// behind them, so a right list reached by a wrong path still fails.
void expect_as_the_tablet_ends(const IdentityLog& device, const World& w) {
  EXPECT_EQ(hex_ids(device.listed()), hex_ids(w.listed));
  EXPECT_EQ(hex_ids(current_signers(device)), hex_ids(w.listed));
  const SignersFromLog history = device.history();
  // 09 must be absent altogether; a record of it as listed once and removed later would fail here
  // too.
  EXPECT_FALSE(history.signers.contains(signer_id(9))) << "09 was listed";
  // These guard the at() calls below, which throw on a missing key. A failed ASSERT leaves this
  // helper but not the test that called it, so the remaining orders still run.
  ASSERT_TRUE(history.signers.contains(signer_id(1)));
  ASSERT_TRUE(history.signers.contains(signer_id(3)));
  EXPECT_EQ(history.signers.at(signer_id(1)).removed_at, 1500);
  EXPECT_EQ(history.signers.at(signer_id(3)).removed_at, 4000);
  // An unchanged signer list is not enough: each withheld entry must also be reported as passed
  // over.
  for (const auto& item : w.withheld) EXPECT_TRUE(history.passed_over.contains(item.hash));
}

TEST(WithheldEntriesOfARemovedSigner, ChangeNothingInAnyOrder) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  for (const World& w : worlds(maker)) {
    SCOPED_TRACE(w.name);
    {
      SCOPED_TRACE("the tablet's own device");
      const IdentityLog tablet(kGenesisTime, {signer_element(1)});
      // First confirms that the expected set is what the tablet reaches without the withheld
      // entries; otherwise the orders below would be compared with a wrong answer.
      for (const auto& item : w.ann) tablet.take(item);
      EXPECT_EQ(hex_ids(tablet.listed()), hex_ids(w.listed));
    }
    // The tablet's device holds its entries in order; the last two are its
    // removal of the laptop and its addition of 04.
    std::vector<const document::SyncItem*> ann, withheld;
    // The orders are lists of pointers into w, so joining and reversing them copies no entries. w
    // must stay unchanged while they are in use.
    for (const auto& item : w.ann) ann.push_back(&item);
    for (const auto& item : w.withheld) withheld.push_back(&item);
    const auto joined = [](std::initializer_list<std::vector<const document::SyncItem*>> parts) {
      std::vector<const document::SyncItem*> out;
      for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
      return out;
    };
    // Needs at least two entries in ann, which add_thief_and_tablet provides by appending three.
    const std::vector<const document::SyncItem*> before_removal(ann.begin(), ann.end() - 2);
    const std::vector<const document::SyncItem*> removal_on(ann.end() - 2, ann.end());
    const std::vector<const document::SyncItem*> in_order = joined({ann, withheld});
    // The third order puts the withheld entries on the device while the laptop is not yet removed
    // there, so the removal has to undo their effect. The reversed order brings entries before the
    // listings of the signers who made them.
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

// Equal sizes and every key of a found in b mean the same set of signers. Just current and
// removed_at are compared, so a new field in SignerFate that matters has to be added here.
bool same_fates(const std::map<Bytes, SignerFate>& a, const std::map<Bytes, SignerFate>& b) {
  return a.size() == b.size() && std::all_of(a.begin(), a.end(), [&](const auto& fate) {
           const auto other = b.find(fate.first);
           return other != b.end() && other->second.current == fate.second.current &&
                  other->second.removed_at == fate.second.removed_at;
         });
}

// Calls signers_from_log on logs built by hand rather than on devices, which leaves arrival order
// out and lets it go through every subset.
TEST(WithheldEntriesOfARemovedSigner, NoSetOfThemChangesTheAnswer) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const auto genesis = maker.store->persistence->log_for_root(maker.root).value();
  // The genesis entry is the base that answer copies for each log; anything more in it would slip
  // into all the cases.
  ASSERT_EQ(genesis.size(), 1u);
  const document::EntryAllowed allowed = document::entry_allowed(*maker.store);
  // Builds a log from the genesis and the given entries and asks the rule for its answer. It works
  // on a copy, so no case leaves anything behind for the next.
  const auto answer = [&](const std::vector<document::SyncItem>& items) {
    std::vector<document::LogEntry> log = genesis;
    for (const auto& item : items) {
      // The time is read from the entry's own data and fills both time fields of the log entry, so
      // the sort below follows the signed time.
      const auto time = static_cast<std::int64_t>(document::Document::from_cbor(item.data).value().get("time")->as_integer());
      log.push_back({item.hash, maker.root, maker.root, std::string("identity"), time, time, item.data, item.signatures});
    }
    // The entries come in the order they were gathered, with the withheld ones at the end, so they
    // must be put in merge order before the rule reads them.
    std::sort(log.begin(), log.end(), document::merge_order_less);
    return signers_from_log(log, allowed);
  };
  // The times sit on both sides of the turning points: before the phone's removal at 1500, and up
  // to 3999, just before the laptop's removal at 4000. Subsets with an entry by 09 but no listing
  // of 09 are tried as well. A new entry here doubles the cases and changes the count expected at
  // the end.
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
  // One and the same entry serves both arrangements: kept by the tablet's removal in one, handed
  // out with the withheld entries in the other.
  const auto a = maker.edit(1500, 3, remove_signer(1), removal_of(1));
  std::size_t cases = 0;
  for (const auto& [history_name, before] : histories) {
    for (const bool tablet_saw_a : {true, false}) {
      std::vector<document::SyncItem> tablet = before;
      if (tablet_saw_a) tablet.push_back(a);
      // The tablet can keep just what it saw, so without a its removal of the laptop names
      // nothing.
      tablet.push_back(tablet_saw_a ? maker.edit(4000, 2, remove_signer(3), removal_of(3, {&a}))
                                    : maker.edit(4000, 2, remove_signer(3), removal_of(3)));
      tablet.push_back(maker.edit(5000, 2, add_signer(4)));
      // The yardstick for this arrangement, worked out before any withheld entry is added.
      const SignersFromLog alone = answer(tablet);
      ASSERT_TRUE(alone.signers.contains(signer_id(3)));
      // Without this, the comparisons below could agree on an answer in which the laptop was never
      // removed.
      ASSERT_FALSE(alone.signers.at(signer_id(3)).current);
      // Each bit of the mask picks one entry of the alphabet. Mask 5, binary 101, picks entries 0
      // and 2: "03 adds 09 @1400" and "03 takes itself off @1499". Mask 0 picks none, though a is
      // still handed out if the tablet did not see it.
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
        // The text names the history and the chosen entries, since a failure in one of hundreds of
        // cases could not be traced otherwise.
        EXPECT_TRUE(same_fates(fates(got), fates(alone))) << text;
        for (const auto& item : withheld) EXPECT_TRUE(got.passed_over.contains(item.hash)) << text;
      }
    }
  }
  // Two histories, two arrangements and 2^7 = 128 subsets make 512 cases; the count shows that no
  // loop ended early.
  EXPECT_EQ(cases, 2u * 2u * 128u);
}

// Cases a search found: a withheld "takes itself off" dated at or before
// the thief's kept removal of the phone, shown to no device or only to the
// phone, and kept entries of the laptop's own (a retitle) beside it.
struct Found {
  std::string name;
  // Kept with the case because some start from the phone alone and others from the phone and the
  // tablet; a device must be built from the same signers as the maker of its entries.
  std::vector<cbor::Value> genesis;
  std::vector<document::SyncItem> tablet;    // the tablet's device holds these
  std::vector<document::SyncItem> withheld;  // the laptop's, no honest removal keeps them
  std::set<Bytes> listed;
  // Differs between the cases (1500 or 1999), as it is the date of the thief's kept removal of the
  // phone.
  std::int64_t phone_removed_at = 0;
};

// Gives seven cases, two, two and three from the loops below. Each has a maker of its own, and its
// entries belong with that maker's genesis.
std::vector<Found> found_cases() {
  std::vector<Found> out;
  const auto phone_only = [] { return std::vector<cbor::Value>{signer_element(1)}; };
  for (const bool b_keeps_retitle : {true, false}) {
    const IdentityLog maker(100, phone_only());
    // Held in a variable because removals point to it as kept. The tablet's removal at 4000 names
    // it, so the laptop's title must outlast the laptop.
    const auto retitle_1100 = maker.edit(1100, 3, retitle("Ann's laptop"));
    const auto a = maker.edit(1500, 3, remove_signer(1), removal_of(1));
    // The withheld self-removal has the same time, 1500, as the removal of the phone, so time
    // alone does not say which sorts first. The two variants differ in whether it keeps the
    // retitle.
    out.push_back({std::string("one device made Ann; B keeps ") + (b_keeps_retitle ? "the retitle" : "nothing"),
                   phone_only(),
                   {maker.edit(900, 1, add_signer(2)), maker.edit(1000, 1, add_signer(3)), retitle_1100,
                    maker.edit(2000, 1, remove_signer(2), removal_of(2)), maker.edit(3000, 1, add_signer(2)), a,
                    maker.edit(4000, 2, remove_signer(3), removal_of(3, {&retitle_1100, &a})),
                    maker.edit(5000, 2, add_signer(4))},
                   {maker.edit(1500, 3, remove_signer(3), removal_of(3, b_keeps_retitle ? std::vector{&retitle_1100}
                                                                                         : std::vector<const document::SyncItem*>{}))},
                   signer_ids({2, 4}),
                   1500});
  }
  for (const bool a_keeps_retitle : {true, false}) {
    const std::vector<cbor::Value> two{signer_element(1), signer_element(2)};
    const IdentityLog maker(100, two);
    // Here the tablet, not the phone, lists the laptop. The phone's removal of the tablet at 2000
    // therefore has to keep this entry, or the laptop's listing would go with its signer.
    const auto adds_laptop = maker.edit(1000, 2, add_signer(3));
    const auto retitle_1100 = maker.edit(1100, 3, retitle("Ann's laptop"));
    const auto a = maker.edit(1500, 3, remove_signer(1),
                              removal_of(1, a_keeps_retitle ? std::vector{&retitle_1100} : std::vector<const document::SyncItem*>{}));
    // Of the two entries dated 1500, exactly one keeps the retitle: the removal of the phone when
    // the flag is true, the withheld self-removal when it is false.
    out.push_back({std::string("two devices made Ann; A keeps ") + (a_keeps_retitle ? "the retitle" : "nothing"),
                   two,
                   {adds_laptop, retitle_1100, maker.edit(2000, 1, remove_signer(2), removal_of(2, {&adds_laptop})),
                    maker.edit(3000, 1, add_signer(2)), a,
                    maker.edit(4000, 2, remove_signer(3), removal_of(3, {&retitle_1100, &a})),
                    maker.edit(5000, 2, add_signer(4))},
                   {maker.edit(1500, 3, remove_signer(3), removal_of(3, a_keeps_retitle ? std::vector<const document::SyncItem*>{}
                                                                                         : std::vector{&retitle_1100}))},
                   signer_ids({2, 4}),
                   1500});
  }
  // B shown to the phone alone, before it removes the old device (05).
  for (const std::int64_t b_time : {1050, 1500, 1999}) {
    const IdentityLog maker(100, phone_only());
    const auto retitle_1100 = maker.edit(1100, 3, retitle("Ann's laptop"));
    // Dated 1999, one before the phone removes 05 at 2000. The phone is already off by then, so 05
    // stays in the expected list.
    const auto a = maker.edit(1999, 3, remove_signer(1), removal_of(1, {&retitle_1100}));
    // The three times put it before the retitle (1050), between the retitle and the phone's
    // removal (1500), and level with that removal (1999). It keeps the retitle in the last case
    // alone.
    const auto b = maker.edit(b_time, 3, remove_signer(3),
                              removal_of(3, b_time == 1999 ? std::vector{&retitle_1100} : std::vector<const document::SyncItem*>{}));
    out.push_back({"B shown to the phone alone, at " + std::to_string(b_time),
                   phone_only(),
                   {maker.edit(500, 1, add_signer(5)), maker.edit(900, 1, add_signer(2)), maker.edit(1000, 1, add_signer(3)),
                    retitle_1100, maker.edit(2000, 1, remove_signer(5), removal_of(5)), a,
                    maker.edit(4000, 2, remove_signer(3), removal_of(3, {&retitle_1100, &a})),
                    maker.edit(5000, 2, add_signer(4))},
                   {b},
                   signer_ids({2, 4, 5}),
                   1999});
  }
  return out;
}

TEST(WithheldEntriesOfARemovedSigner, FoundCasesEndAsTheTabletDoes) {
  for (const Found& f : found_cases()) {
    SCOPED_TRACE(f.name);
    for (const bool withheld_first : {false, true}) {
      SCOPED_TRACE(withheld_first ? "withheld first" : "withheld last");
      // The 100 must match the genesis time given to the makers in found_cases.
      const IdentityLog device(100, f.genesis);
      if (withheld_first) for (const auto& item : f.withheld) device.offer(item);
      for (const auto& item : f.tablet) device.offer(item);
      if (!withheld_first) for (const auto& item : f.withheld) device.offer(item);
      // Both readings of the current signers must agree, as in the test of the worlds above.
      EXPECT_EQ(hex_ids(device.listed()), hex_ids(f.listed));
      EXPECT_EQ(hex_ids(current_signers(device)), hex_ids(f.listed));
      const SignersFromLog history = device.history();
      ASSERT_TRUE(history.signers.contains(signer_id(1)));
      ASSERT_TRUE(history.signers.contains(signer_id(3)));
      // A withheld self-removal that counted would show here: the laptop's date would be its own,
      // such as 1050, and not 4000, or the phone's removal would be lost.
      EXPECT_EQ(history.signers.at(signer_id(1)).removed_at, f.phone_removed_at);
      EXPECT_EQ(history.signers.at(signer_id(3)).removed_at, 4000);
      // The retitle of 1100 has to survive too. In the case of 1050 the withheld self-removal is
      // dated before it, so counting that entry would make the retitle the work of a removed
      // signer.
      EXPECT_EQ(device.name(), "Ann's laptop");
    }
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::withheld_entries
