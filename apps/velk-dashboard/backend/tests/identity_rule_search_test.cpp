// The identity rule searched over every small log of the stolen-device
// worlds (identity_rule_search_world.h): every set of up to three of the
// thieves' picks from their menu, with every set of Ann's own entries a
// device may hold. What must hold in each:
//  - Convergence: the rule reads the set of entries, not the order they came
//    in or which copy came first; a device that took the same copies ends
//    the same (the model's log of a set is the same in any order; the store
//    run below takes the entries in several orders and replies).
//  - No way back and no loss: a device that holds the removals of the
//    stolen devices ends exactly as it would holding Ann's own entries
//    alone: the same signers, signer history and document, whatever the
//    thieves wrote, dated, listed, signed, copied or kept.
//  - Whatever a device holds, a signer is left.
//  - Through the store: every device's rows, remembered signers and
//    remembered entries that do not count equal a plain replay of its own
//    log, and that replay equals the model's for the entries it was
//    offered; it holds no entry that lists a signer under an id not its
//    key's hash, nor one none of whose signatures holds.
// Three bounds (Bound): "ci", run in every build of the tests, each world
// with the picks it is about and the sets of Ann's entries that matter
// most (about twenty seconds each under the sanitizers); the others run on
// demand in a release build: VELK_IDENTITY_SEARCH=small takes each kind at
// more times and every set of Ann's entries (a few minutes), =large the
// whole menu in every world, and more worlds (about two hours; with
// VELK_IDENTITY_SEARCH_PART=k/n a process takes every n-th world from the
// k-th, so that n processes share a bound).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "identity_rule_search.h"
#include "identity_rule_search_store.h"
#include "identity_rule_search_world.h"

namespace velk::dashboard::testing::search {
namespace {

std::string labels(const std::vector<const Item*>& items) {
  std::string out;
  for (const Item* item : items)
    out += (out.empty() ? "" : "; ") + item->label + " @" + std::to_string(item->entry.time);
  return out;
}

struct Figures {
  std::size_t combinations = 0;
  std::size_t cases = 0;
  std::size_t failures = 0;
};

// One case: a device of `world` holding `held` (Ann's entries of `mask`,
// then the thieves').
struct Case {
  const World& world;
  const Honest& honest;
  unsigned mask;
  std::vector<const Item*> held;
  std::size_t thieves;       // the last so many of `held`
  const Outcome& ann_alone;  // what Ann's entries the device holds give alone
  bool removals_held;        // and those remove the stolen devices

  std::string text() const {
    std::string ann_holds;
    for (std::size_t i = 0; i < honest.items.size(); ++i) {
      if (mask & (1u << i)) ann_holds += (ann_holds.empty() ? "" : "; ") + honest.items[i].label;
    }
    return world.name() + "device holds: " + ann_holds + "\n  thieves: " +
           labels(std::vector<const Item*>(held.end() - static_cast<std::ptrdiff_t>(thieves), held.end()));
  }
};

// Which failures to show: at most ten a world, and none whose thieves'
// entries hold all of those of one shown, so that one fault failing many
// cases hides no other.
class FailuresShown {
 public:
  bool show(const Case& c) {
    std::set<std::string> picks;
    for (auto item = c.held.end() - static_cast<std::ptrdiff_t>(c.thieves); item != c.held.end(); ++item) {
      picks.insert((*item)->label + " @" + std::to_string((*item)->entry.time));
    }
    auto& shown = by_world_[&c.world];
    if (shown.size() >= 10) return false;
    for (const auto& earlier : shown) {
      if (std::includes(picks.begin(), picks.end(), earlier.begin(), earlier.end())) return false;
    }
    shown.push_back(std::move(picks));
    return true;
  }

 private:
  std::map<const World*, std::vector<std::set<std::string>>> by_world_;
};

// SplitMix64's finalizer: spreads consecutive numbers over all 64 bits.
std::uint64_t mix(std::uint64_t n) {
  n += 0x9e3779b97f4a7c15u;
  n = (n ^ (n >> 30)) * 0xbf58476d1ce4e5b9u;
  n = (n ^ (n >> 27)) * 0x94d049bb133111ebu;
  return n ^ (n >> 31);
}

using Visit = std::function<void(const Case&, const Evaluator&)>;

// Every case of `bound`: in each world, every combination of up to three
// of the menu's picks (a key a thief added signs only beside its
// addition), with the sets of Ann's entries the bound takes.
void for_each_case(const Ann& ann, const Bound& bound, Figures& figures, const Visit& visit) {
  const std::vector<World> all_worlds = worlds(bound);
  for (std::size_t w = 0; w < all_worlds.size(); ++w) {
    if (w % bound.parts != bound.part) continue;
    const World& world = all_worlds[w];
    const Honest h = honest_world(ann, world);
    const std::vector<Choice> menu = thief_menu(ann, h, world, bound);
    const Evaluator evaluator(ann);
    const unsigned all = (1u << h.items.size()) - 1;
    const unsigned thief_bits = all & ~h.ann;
    // The bound "ci": the devices that hold the additions and the removals
    // with all of Ann's other entries or none, and the one that holds all
    // of Ann's but the removals; of the thief's entries the world fixes,
    // every set that holds the one shown to the phone.
    std::vector<unsigned> masks;
    const unsigned others = h.ann & ~h.removals & ~h.additions;
    for (unsigned mask = 0; mask <= all; ++mask) {
      const bool removals = (mask & h.removals) == h.removals;
      // And, where a remover was listed, removed and listed again, the
      // device that knows it only from its listing again.
      const bool taken =
          (removals ? (mask & h.additions) == h.additions && ((mask & others) == 0 || (mask & others) == others)
                    : (mask & h.ann) == (h.ann & ~h.removals)) ||
          (h.remover_first_listed != 0 && (mask & h.ann) == (h.ann & ~h.remover_first_listed));
      if (bound.every_set || ((mask & h.shown) == h.shown && taken)) masks.push_back(mask);
    }
    std::map<unsigned, Outcome> alone;  // by Ann's entries held
    const auto ann_alone = [&](unsigned own) -> const Outcome& {
      if (auto found = alone.find(own); found != alone.end()) return found->second;
      std::vector<const Item*> held;
      for (std::size_t i = 0; i < h.items.size(); ++i) {
        if (own & (1u << i)) held.push_back(&h.items[i]);
      }
      return alone.emplace(own, evaluator.outcome(held)).first->second;
    };
    // Whether Ann's own entries remove the stolen devices there: a removal
    // whose writer the device never listed removes nothing.
    const auto stolen_removed = [&](const Outcome& o) {
      return std::none_of(o.signers.begin(), o.signers.end(), [&](const auto& s) {
        return s.second.current &&
               (s.first == signer_id(kLaptop) || (world.tablet_stolen && s.first == signer_id(kTablet)));
      });
    };

    const auto check = [&](const std::vector<std::size_t>& picks) {
      for (const std::size_t p : picks) {
        if (menu[p].needs == 0 || (menu[p].needs == kThiefKey && world.prev_through_thief)) continue;
        if (std::none_of(picks.begin(), picks.end(), [&](std::size_t q) { return menu[q].adds == menu[p].needs; }))
          return;
      }
      ++figures.combinations;
      std::vector<Item> thief;
      thief.reserve(picks.size());
      std::vector<const document::LogEntry*> earlier;
      for (const std::size_t p : picks) {
        thief.push_back(menu[p].make(earlier));
        earlier.push_back(&thief.back().entry);
      }
      // A copy that carries the signature of Ann's that its entry has is
      // that entry of Ann's, held.
      unsigned carried = 0;
      for (const Item& item : thief) {
        if (item.copy_of == nullptr) continue;
        const auto& genuine = *item.copy_of->entry.signatures;
        if (std::any_of(item.entry.signatures->begin(), item.entry.signatures->end(),
                        [&](const auto& s) { return std::find(genuine.begin(), genuine.end(), s) != genuine.end(); })) {
          carried |= 1u << static_cast<unsigned>(item.copy_of - h.items.data());
        }
      }
      for (const unsigned mask : masks) {
        std::vector<const Item*> held;
        for (std::size_t i = 0; i < h.items.size(); ++i) {
          if (mask & (1u << i)) held.push_back(&h.items[i]);
        }
        const std::size_t fixed = static_cast<std::size_t>(__builtin_popcount(mask & thief_bits));
        for (const Item& item : thief) held.push_back(&item);
        ++figures.cases;
        const unsigned ann_holds = (mask | carried) & h.ann;
        const Outcome& own = ann_alone(ann_holds);
        const unsigned needed = h.removals | h.remover_first_listed;
        visit(Case{world, h, mask, std::move(held), fixed + thief.size(), own,
                   (ann_holds & needed) == needed && stolen_removed(own)},
              evaluator);
      }
    };
    const std::size_t m = menu.size();
    const std::size_t cases_before = figures.cases, failures_before = figures.failures;
    // The fewest picks first, so that a failure shown is one of the least
    // a fault needs.
    for (std::size_t a = 0; a < m; ++a) check({a});
    for (std::size_t a = 0; a < m; ++a) {
      for (std::size_t b = a + 1; b < m; ++b) check({a, b});
    }
    for (std::size_t a = 0; a < m; ++a) {
      for (std::size_t b = a + 1; b < m; ++b) {
        for (std::size_t c = b + 1; c < m; ++c) check({a, b, c});
      }
    }
    if (std::getenv("VELK_IDENTITY_SEARCH_WORLDS")) {
      std::printf("[search] %s: %zu picks, %zu sets of Ann's, %zu cases, %zu failures\n", world.name().c_str(), m,
                  masks.size(), figures.cases - cases_before, figures.failures - failures_before);
    }
  }
}

TEST(IdentityRuleSearch, AStolenLaptopChangesNothingOnceThePhoneRemovedIt) {
  const Bound bound = bound_asked();
  const Ann ann;
  Figures figures;
  FailuresShown shown;
  const auto started = std::chrono::steady_clock::now();
  for_each_case(ann, bound, figures, [&](const Case& c, const Evaluator& evaluator) {
    const Outcome got = evaluator.outcome(c.held);
    const bool signer_left =
        std::any_of(got.signers.begin(), got.signers.end(), [](const auto& s) { return s.second.current; });
    if (c.removals_held ? got == c.ann_alone : signer_left) return;
    ++figures.failures;
    if (!shown.show(c)) return;
    ADD_FAILURE() << c.text() << "\n  got:      " << describe(got)
                  << (c.removals_held ? "\n  expected: " + describe(c.ann_alone) : std::string("\n  no signer left"));
  });
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("[search] %s bound: %zu combinations of the thieves' entries, %zu cases, %.1f s, %zu failures\n",
              bound.name, figures.combinations, figures.cases, seconds, figures.failures);
  EXPECT_EQ(figures.failures, 0u);
}

// A sample of the search's cases (one in Bound::store_every) taken by a
// real store, each in one of the plans (by time in one reply; in reverse an
// entry a reply with a restart halfway; the thieves' first in replies of
// three with a restart before fetching again; Ann's first and then the
// thieves', an entry a reply), against a plain replay of the device's own
// log and the model's replay of the entries offered.
TEST(IdentityRuleSearch, TheStoreEndsAsTheRuleSaysInEveryOrder) {
  const Bound bound = bound_asked();
  const Ann ann;
  Figures figures;
  std::size_t seen = 0, taken = 0;
  FailuresShown failures_shown;
  const auto started = std::chrono::steady_clock::now();
  for_each_case(ann, bound, figures, [&](const Case& c, const Evaluator& evaluator) {
    // A fixed mix of the case's number picks the sample and its plan: a
    // stride would tie each of Ann's sets in a world to one plan.
    const std::uint64_t mixed = mix(seen++);
    if (mixed % bound.store_every != 0) return;
    ++taken;
    const Plan& plan = plans()[(mixed / bound.store_every) % plans().size()];
    Device device(ann);
    const bool settled = device.take(c.held, plan);
    const auto own = device.own_log();
    const Outcome replayed = evaluator.replay(own);
    const Outcome shown = device.shown();
    const Outcome model = evaluator.outcome(c.held);
    std::vector<std::string> wrong;
    if (!settled) {
      std::string what;
      for (const auto& label : device.still_wanted) what += "\n      " + label;
      wrong.push_back("it still fetches entries again after 8 rounds:" + what);
    }
    if (!(shown == replayed)) {
      wrong.push_back("rows and remembered signers " + describe(shown) + "\n    its own log replayed " +
                      describe(replayed));
    }
    if (device.passed_over() != evaluator.passed_over(own)) {
      wrong.push_back("the entries it remembers as not counting are not those its own log's replay passes over");
    }
    if (!replayed.deleted && device.rendered_signers() != listed_in(replayed.state)) {
      wrong.push_back("its rendered signer rows are not those its log lists");
    }
    if (!(replayed == model)) {
      wrong.push_back("its own log replayed " + describe(replayed) + "\n    the entries offered replayed " +
                      describe(model));
    }
    for (const auto& entry : own) {
      bool good = entry.hash == own.front().hash;
      for (const Item* item : c.held) {
        if (item->entry.hash != entry.hash || item->malformed) continue;
        good |= std::any_of(item->entry.signatures->begin(), item->entry.signatures->end(),
                            [&](const auto& s) { return holds(s, entry.hash); });
      }
      if (!good) wrong.push_back("it logged an entry it must refuse, " + entry.hash.hex().substr(0, 12));
    }
    if (wrong.empty()) return;
    ++figures.failures;
    if (!failures_shown.show(c)) return;
    std::string what;
    for (const auto& w : wrong) what += "\n  " + w;
    ADD_FAILURE() << "[" << plan.name << "] " << c.text() << what;
  });
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("[search] %s bound, through the store: %zu cases of %zu, %.1f s, %zu failures\n", bound.name, taken,
              figures.cases, seconds, figures.failures);
  // A process that takes one part of the bound takes its share of the store's sample.
  EXPECT_GE(taken * bound.parts, 100u);
  EXPECT_EQ(figures.failures, 0u);
}

}  // namespace
}  // namespace velk::dashboard::testing::search
