// Random honest histories of Ann's identity, each with one or two devices
// listed after every honest one (so junior to all of them) that are stolen
// and then removed by an honest device, each removal keeping every entry of
// the stolen device's that its remover holds. The thieves withhold all they
// write: removals of honest devices at any time, keys of their own that
// then sign, copies of Ann's entries with the stolen keys' signatures,
// removals signed by both thieves, deletions, opened rules. None of it may
// change what a device ends with: whatever the thieves add, a device holding
// Ann's entries ends as it would without them.
// The test tree takes the first 200 seeds (under a minute with the
// sanitizers); VELK_IDENTITY_SEARCH=small or =large takes 4,000.
// Seeds 140 and 1837 of 4,000 had two stolen devices sign a withheld entry
// together: a removal left out at its first trial must be decided again once
// the other removal stands (as where they list a key together). Seed 791 had
// a removal tried beside an undecided one it passes over entirely (the
// thief's removal of the device that removes the other stolen one).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "identity_rule_random_histories.h"

namespace velk::dashboard::testing::search::stolen_junior_devices_random_histories {
namespace {

constexpr std::uint8_t kStolen1 = kAdded, kStolen2 = kThiefKey2;

class Builder : RandomDraws {
 public:
  using RandomDraws::RandomDraws;

  RandomCase build() {
    RandomCase c;
    std::vector<std::uint8_t> listed{kPhone};
    std::vector<std::uint8_t> unlisted{kTablet, kLaptop, kStranger};
    std::shuffle(unlisted.begin(), unlisted.end(), rng_);
    const std::size_t honest_count = pick(1, 3);
    std::int64_t t = 1000;
    for (std::size_t i = 0; i < honest_count; ++i) {
      const std::uint8_t lister = any_of(listed);
      add(c.honest, t += 100, {by(lister)}, add_signer(unlisted[i]), {}, name(lister) + " lists " + name(unlisted[i]));
      listed.push_back(unlisted[i]);
    }
    // An honest device removed and listed again, by others.
    if (listed.size() >= 3 && pick(0, 1) == 1) {
      const std::uint8_t again = listed[pick(1, listed.size() - 1)];
      std::vector<std::uint8_t> others;
      for (const std::uint8_t k : listed) {
        if (k != again) others.push_back(k);
      }
      std::vector<const document::LogEntry*> its;
      for (const Item& item : c.honest) {
        if (signs(item, again)) its.push_back(&item.entry);
      }
      const std::uint8_t remover = any_of(others);
      add(c.honest, t += 100, {by(remover)}, remove_signer(again), removal_notes({again}, its),
          name(remover) + " removes " + name(again));
      const std::uint8_t lister = any_of(others);
      add(c.honest, t += 100, {by(lister)}, add_signer(again), {}, name(lister) + " lists " + name(again) + " again");
    }
    std::vector<std::uint8_t> stolen{kStolen1};
    if (pick(0, 1) == 1) stolen.push_back(kStolen2);
    for (const std::uint8_t s : stolen) {
      const std::uint8_t lister = any_of(listed);
      add(c.honest, t += 100, {by(lister)}, add_signer(s), {}, name(lister) + " lists " + name(s));
    }
    for (const std::uint8_t s : stolen) {
      if (pick(0, 1) == 1) add(c.honest, t += 100, {by(s)}, retitle("Ann " + name(s)), {}, name(s) + " retitles");
    }
    if (pick(0, 1) == 1) {
      const std::uint8_t k = any_of(listed);
      add(c.honest, t += 100, {by(k)}, retitle("Ann " + name(k)), {}, name(k) + " retitles");
    }
    const std::int64_t stolen_at = t;
    // What the thieves saw, for their keep lists: the first so many honest
    // entries (by count, as the list still grows).
    const std::size_t seen = c.honest.size();
    // The honest removals of the stolen devices, each keeping their entries.
    for (const std::uint8_t s : stolen) {
      const std::uint8_t remover = any_of(listed);
      std::vector<const document::LogEntry*> theirs;
      for (const Item& item : c.honest) {
        if (signs(item, s)) theirs.push_back(&item.entry);
      }
      add(c.honest, t += 100 + pick(0, 3) * 500, {by(remover)}, remove_signer(s), removal_notes({s}, theirs),
          name(remover) + " removes " + name(s));
    }
    if (pick(0, 1) == 1) {
      const std::uint8_t k = any_of(listed);
      add(c.honest, t += 100, {by(k)}, retitle("Ann after"), {}, name(k) + " retitles after");
    }
    const std::int64_t last = t;

    // The thieves' withheld entries.
    const std::size_t picks = pick(1, 3);
    bool own_key = false;
    for (std::size_t p = 0; p < picks; ++p) {
      const std::uint8_t s = stolen[pick(0, stolen.size() - 1)];
      const std::int64_t when = pick(0, 1) == 0 ? stolen_at + static_cast<std::int64_t>(pick(1, 99))
                                                : static_cast<std::int64_t>(pick(1001, last + 600));
      const std::uint8_t victim = any_of(listed);
      std::vector<Sig> sigs{by(s)};
      if (stolen.size() == 2 && pick(0, 3) == 0) sigs = {by(stolen[0]), by(stolen[1])};
      if (own_key && pick(0, 2) == 0) sigs.push_back(by(kThiefKey));
      if (own_key && pick(0, 3) == 0) sigs = {by(kThiefKey)};
      std::vector<const document::LogEntry*> keep;
      std::string kept;
      for (std::size_t k = 0; k < seen; ++k) {
        if (pick(0, 1) == 1) {
          keep.push_back(&c.honest[k].entry);
          kept += (kept.empty() ? "" : ", ") + c.honest[k].label;
        }
      }
      switch (pick(0, 7)) {
        case 0:
        case 1:
          add(c.thiefs, when, sigs, remove_signer(victim), removal_notes({victim}, keep),
              name(s) + " removes " + name(victim) + " keeping [" + kept + "]");
          break;
        case 2:
          add(c.thiefs, when, sigs, add_signer(kThiefKey), {}, name(s) + " lists 09");
          own_key = true;
          break;
        case 3: {
          const Item& original = c.honest[pick(0, c.honest.size() - 1)];
          Item copy{pick(0, 1) == 0 ? ann_.cosigned(original.entry, sigs) : ann_.copy(original.entry, sigs),
                    "copy of [" + original.label + "] by " + name(s), true, &original};
          c.thiefs.push_back(std::move(copy));
          break;
        }
        case 4:
          add(c.thiefs, when, sigs, open_rules(), {}, name(s) + " opens the rules");
          break;
        case 5:
          add(c.thiefs, when, sigs, deletion(), {}, name(s) + " deletes");
          break;
        case 6: {
          const std::uint8_t other = stolen.size() == 2 ? stolen[s == stolen[0] ? 1 : 0] : victim;
          add(c.thiefs, when, sigs, add_signer(other), {}, name(s) + " lists " + name(other));
          break;
        }
        case 7:
          add(c.thiefs, when, sigs, retitle("Thief"), {}, name(s) + " retitles");
          break;
      }
    }
    return c;
  }

};

TEST(StolenJuniorDevicesRandomHistories, WithheldEntriesChangeNothing) {
  const Ann ann;
  const char* bound = std::getenv("VELK_IDENTITY_SEARCH");
  const std::uint32_t cases = bound != nullptr && std::string(bound) != "ci" ? 4000 : 200;
  const RandomRun run =
      run_random_histories(ann, 1, cases, false, 5, [&](std::uint32_t seed) { return Builder(ann, seed).build(); });
  std::printf("[random histories] %u cases, %zu skipped, %zu failed\n", cases, run.skipped, run.failures);
  EXPECT_EQ(run.failures, 0u);
  EXPECT_LT(run.skipped, cases / 4);
}

}  // namespace
}  // namespace velk::dashboard::testing::search::stolen_junior_devices_random_histories
