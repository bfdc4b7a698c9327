// Random honest histories of Ann's identity with one to three stolen
// devices, each listed after every honest one and removed by an honest
// device keeping every entry of its that its remover holds. The thieves
// withhold all they write, more of it than the junior-devices histories:
// take-offs of themselves, removals of each other, removals of keys of
// their own, removals naming an honest device beside a stolen one, keep
// lists naming their own withheld entries, and entries signed by a key of
// theirs alone. None of it may change what a device ends with, and the
// identity always keeps a signer.
// VELK_IDENTITY_SEARCH=small or =large takes 4,000 seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "../lib/identity_answer.h"
#include "identity_rule_random_histories.h"

namespace velk::dashboard::testing::search::withheld_take_offs_random_histories {
namespace {

// The list set again without `removed`: a removal of several at once.
cbor::Value list_without(const std::vector<std::uint8_t>& listed, const std::vector<std::uint8_t>& removed) {
  std::vector<cbor::Value> list;
  for (const std::uint8_t k : listed) {
    if (std::find(removed.begin(), removed.end(), k) == removed.end()) list.push_back(signer_element(k));
  }
  return set_signers(std::move(list));
}

class Builder : RandomDraws {
 public:
  using RandomDraws::RandomDraws;

  RandomCase build() {
    RandomCase c;
    std::vector<std::uint8_t> listed{kPhone};
    std::vector<std::uint8_t> unlisted{kTablet, kLaptop};
    std::shuffle(unlisted.begin(), unlisted.end(), rng_);
    std::int64_t t = 1000;
    for (std::size_t i = 0, n = pick(0, 2); i < n; ++i) {
      const std::uint8_t lister = any_of(listed);
      add(c.honest, t += 100, {by(lister)}, add_signer(unlisted[i]), {}, name(lister) + " lists " + name(unlisted[i]));
      listed.push_back(unlisted[i]);
    }
    std::vector<std::uint8_t> stolen{kAdded, kThiefKey2, kTabletThiefKey};
    stolen.resize(pick(1, 3));
    for (const std::uint8_t s : stolen) {
      const std::uint8_t lister = any_of(listed);
      add(c.honest, t += 100, {by(lister)}, add_signer(s), {}, name(lister) + " lists " + name(s));
    }
    for (const std::uint8_t s : stolen) {
      if (pick(0, 1) == 1) add(c.honest, t += 100, {by(s)}, retitle("Ann " + name(s)), {}, name(s) + " retitles");
    }
    const std::int64_t stolen_at = t;
    const std::size_t seen = c.honest.size();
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

    const std::size_t picks = pick(1, 5);
    bool own_key = false;
    c.thiefs.reserve(picks);
    for (std::size_t p = 0; p < picks; ++p) {
      const std::uint8_t s = any_of(stolen);
      const std::int64_t when = pick(0, 1) == 0 ? stolen_at + static_cast<std::int64_t>(pick(1, 99))
                                                : static_cast<std::int64_t>(pick(1001, last + 600));
      const std::uint8_t victim = any_of(listed);
      std::vector<Sig> sigs{by(s)};
      if (stolen.size() >= 2 && pick(0, 3) == 0) sigs = {by(stolen[0]), by(stolen[1])};
      bool signed_by_09 = false;
      if (own_key && pick(0, 2) == 0) sigs.push_back(by(kThiefKey)), signed_by_09 = true;
      if (own_key && pick(0, 3) == 0) sigs = {by(kThiefKey)}, signed_by_09 = true;
      // Keep lists: what it saw of Ann's, and its own withheld entries; but
      // 09 never keeps its own listing. A removal of the stolen device that
      // listed it, signed by it and keeping that listing, is what an honest
      // device enrolled by that device writes beside a removal by another
      // that had not seen the enrolment: it keeps its listing then
      // (honest_device_enrolled_by_the_stolen_one_test.cpp), so a key of
      // the thief's does too.
      std::vector<const document::LogEntry*> keep;
      std::string kept;
      for (std::size_t k = 0; k < seen; ++k) {
        if (pick(0, 1) == 1) {
          keep.push_back(&c.honest[k].entry);
          kept += (kept.empty() ? "" : ", ") + c.honest[k].label;
        }
      }
      for (const Item& own : c.thiefs) {
        const bool lists_09 = own.label.ends_with(" lists 09");
        if (own.copy_of == nullptr && pick(0, 1) == 1 && !(signed_by_09 && lists_09)) {
          keep.push_back(&own.entry);
          kept += (kept.empty() ? "" : ", ") + own.label;
        }
      }
      const std::string keeping = " keeping [" + kept + "]";
      std::vector<std::uint8_t> others;
      for (const std::uint8_t o : stolen) {
        if (o != s) others.push_back(o);
      }
      switch (pick(0, 11)) {
        case 0:
          add(c.thiefs, when, sigs, remove_signer(victim), removal_notes({victim}, keep),
              name(s) + " removes " + name(victim) + keeping);
          break;
        case 1:
          add(c.thiefs, when, sigs, add_signer(kThiefKey), {}, name(s) + " lists 09");
          own_key = true;
          break;
        case 2: {
          const Item& original = c.honest[pick(0, c.honest.size() - 1)];
          Item copy{pick(0, 1) == 0 ? ann_.cosigned(original.entry, sigs) : ann_.copy(original.entry, sigs),
                    "copy of [" + original.label + "] by " + name(s), true, &original};
          c.thiefs.push_back(std::move(copy));
          break;
        }
        case 3:
          add(c.thiefs, when, sigs, pick(0, 1) ? open_rules() : deletion(), {}, name(s) + " opens or deletes");
          break;
        case 4: {
          const std::uint8_t other = others.empty() ? victim : any_of(others);
          add(c.thiefs, when, sigs, add_signer(other), {}, name(s) + " lists " + name(other));
          break;
        }
        case 5:
          add(c.thiefs, when, sigs, retitle("Thief"), {}, name(s) + " retitles");
          break;
        case 6:  // its take-off of itself, signed by it alone
          add(c.thiefs, when, {by(s)}, remove_signer(s), removal_notes({s}, keep), name(s) + " takes itself off" + keeping);
          break;
        case 7:
          if (!others.empty()) {
            const std::uint8_t other = any_of(others);
            add(c.thiefs, when, sigs, remove_signer(other), removal_notes({other}, keep),
                name(s) + " removes " + name(other) + keeping);
            break;
          }
          [[fallthrough]];
        case 8:
          add(c.thiefs, when, sigs, remove_signer(kThiefKey), removal_notes({kThiefKey}, keep),
              name(s) + " removes 09" + keeping);
          break;
        case 9: {  // an honest device and itself (or another stolen one) at once
          const std::uint8_t other = others.empty() ? s : any_of(others);
          std::vector<std::uint8_t> all = listed;
          all.insert(all.end(), stolen.begin(), stolen.end());
          add(c.thiefs, when, sigs, list_without(all, {victim, other}), removal_notes({victim, other}, keep),
              name(s) + " removes " + name(victim) + " and " + name(other) + keeping);
          break;
        }
        case 10:
          if (own_key) {
            add(c.thiefs, when, {by(kThiefKey)}, remove_signer(victim), removal_notes({victim}, keep),
                "09 removes " + name(victim) + keeping);
            break;
          }
          [[fallthrough]];
        case 11:
          add(c.thiefs, when, sigs, remove_signer(victim), removal_notes({victim}, {}), name(s) + " removes " + name(victim));
          break;
      }
    }
    return c;
  }

};

TEST(WithheldTakeOffsRandomHistories, WithheldEntriesChangeNothing) {
  const Ann ann;
  const char* bound = std::getenv("VELK_IDENTITY_SEARCH");
  const char* first = std::getenv("VELK_RANDOM_FIRST_SEED");
  const std::uint32_t from = first ? static_cast<std::uint32_t>(std::strtoul(first, nullptr, 10)) : 1;
  const std::uint32_t cases = bound != nullptr && std::string(bound) != "ci" ? 4000 : 300;
  const RandomRun run =
      run_random_histories(ann, from, cases, true, 6, [&](std::uint32_t seed) { return Builder(ann, seed).build(); });
  std::printf("[withheld take-offs] %u cases, %zu skipped, %zu failed, %zu without a signer\n", cases, run.skipped,
              run.failures, run.signerless);
  EXPECT_EQ(run.failures, 0u);
  EXPECT_LT(run.skipped, cases / 4);
}


// The fast paths against the whole answer: an entry of a random case that
// the answer of the log without it takes as inert (inert_in) or as the
// log's last (counts_as_last) must leave the whole answer of the log with it
// as they say: the same signers, and the entry passed over, or counting.
TEST(WithheldTakeOffsRandomHistories, FastPathsAgreeWithTheWholeAnswer) {
  const Ann ann;
  const Evaluator evaluator(ann);
  auto store = std::make_shared<document::DocumentStore>(nullptr);
  register_dashboard_types(*store);
  const document::EntryAllowed allowed = document::entry_allowed(*store);
  std::size_t failures = 0, inert = 0, last = 0;
  const std::uint32_t cases = 300;
  for (std::uint32_t seed = 1; seed <= cases; ++seed) {
    Builder builder(ann, seed);
    const RandomCase c = builder.build();
    std::vector<const Item*> all;
    for (const Item& item : c.honest) all.push_back(&item);
    for (const Item& item : c.thiefs) all.push_back(&item);
    const auto whole = evaluator.log_of(all);
    for (std::size_t drop = 1; drop < whole.size(); ++drop) {
      std::vector<document::LogEntry> without = whole;
      const document::LogEntry entry = without[drop];
      without.erase(without.begin() + static_cast<std::ptrdiff_t>(drop));
      const identity_rule::Answer before = identity_rule::answer_log(without, allowed);
      const bool is_inert = identity_rule::inert_in(before, entry);
      const bool is_last = drop + 1 == whole.size() && identity_rule::counts_as_last(before, entry);
      if (!is_inert && !is_last) continue;
      (is_inert ? inert : last) += 1;
      const identity_rule::Answer after = identity_rule::answer_log(whole, allowed);
      std::set<document::Hash> expected_passed = before.history.passed_over;
      if (is_inert) expected_passed.insert(entry.hash);
      const bool same = describe_signers(after.history.signers) == describe_signers(before.history.signers) &&
                        after.history.passed_over == expected_passed;
      if (!same && ++failures <= 6) {
        ADD_FAILURE() << "seed " << seed << (is_inert ? " inert " : " last ") << "entry at " << drop
                      << "\n  honest:" << labels(c.honest) << "\n  thieves:" << labels(c.thiefs)
                      << "\n  before " << describe_signers(before.history.signers) << " (" << before.history.passed_over.size()
                      << " passed over)\n  after  " << describe_signers(after.history.signers) << " ("
                      << after.history.passed_over.size() << " passed over)";
      }
    }
  }
  std::printf("[fast paths] %zu inert, %zu last, %zu failed\n", inert, last, failures);
  EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace velk::dashboard::testing::search::withheld_take_offs_random_histories
