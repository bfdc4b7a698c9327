// The identity rule searched over every small log of the stolen-laptop
// world (identity_rule_search.h): every set of up to three entries of the
// thief's from its menu, with every set of Ann's own entries a device may
// hold. What must hold in each:
//  - Convergence: the rule reads the set of entries, not the order they came
//    in or which copy came first; a device that took the same copies ends
//    the same (the log of a set is the same in any order, checked below).
//  - No way back and no loss: a device that holds the phone's removal of the
//    laptop ends exactly as it would holding Ann's own entries alone: the
//    same signers, signer history and document, whatever the thief wrote,
//    dated, copied or kept.
//  - Whatever a device holds, a signer is left.
// Three bounds (Bound below): "ci", run in every build of the tests, fits a
// sanitizer build in seconds; VELK_IDENTITY_SEARCH=small or =large widens
// the menu and the sets searched, for a run of a minute or an hour in a
// release build.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "identity_log_fixture.h"
#include "identity_rule_search.h"

namespace velk::dashboard::testing::search {
namespace {

// Ann's own entries. `laptop_added_tablet`: the tablet joined through the
// laptop, so the removal must keep that entry for the tablet to stay.
struct Honest {
  std::vector<Item> items;
  std::size_t removal = 0;  // index of the phone's removal of the laptop
  std::vector<const document::LogEntry*> seen;  // what the thief saw before it stole the laptop
};

Honest honest_world(const Ann& ann, bool laptop_added_tablet, bool thief_heard_of_removal) {
  Honest h;
  h.items.reserve(5);
  h.items.push_back({ann.entry(1000, {kPhone}, add(kLaptop)), "phone adds laptop"});
  h.items.push_back({ann.entry(2000, {laptop_added_tablet ? kLaptop : kPhone}, add(kTablet)),
                     laptop_added_tablet ? "laptop adds tablet" : "phone adds tablet"});
  h.items.push_back({ann.entry(2500, {kLaptop}, retitle("Ann L")), "laptop retitles"});
  std::vector<const document::LogEntry*> laptop_work{&h.items[2].entry};
  if (laptop_added_tablet) laptop_work.insert(laptop_work.begin(), &h.items[1].entry);
  h.items.push_back({ann.entry(4000, {kPhone}, pull(kLaptop), removal_notes({kLaptop}, laptop_work)),
                     "phone removes laptop"});
  h.removal = 3;
  h.items.push_back({ann.entry(5000, {kTablet}, add(kAdded)), "tablet adds a key"});
  for (std::size_t i = 0; i < 3; ++i) h.seen.push_back(&h.items[i].entry);
  if (thief_heard_of_removal) h.seen.push_back(&h.items[3].entry);
  return h;
}

// One entry of the thief's menu, made once the entries before it in the
// combination are known (a keep list may name them).
struct Choice {
  std::string label;
  bool needs_added_key = false;  // signed by a key the thief adds
  bool adds_key = false;
  std::function<Item(const std::vector<const document::LogEntry*>& earlier)> make;
};

// How far the search goes. Each kind of the thief's entry comes at the
// times its bound gives it; the devices hold every set of Ann's entries
// but in the bound "ci" (see search_world).
struct Bound {
  const char* name;
  bool every_time = false;  // every kind at every slot, both keep lists
  bool every_set = false;   // every set of Ann's entries
  bool every_world = false; // the thief did not hear of its removal, too
  bool small_menu = false;  // the kinds that matter most only
};

Bound bound_asked() {
  const char* asked = std::getenv("VELK_IDENTITY_SEARCH");
  const std::string name = asked ? asked : "ci";
  if (name == "large") return {"large", true, true, true, false};
  if (name == "small") return {"small", false, true, true, false};
  return {"ci", false, false, false, true};
}

// The thief's menu.
std::vector<Choice> thief_menu(const Ann& ann, const Honest& h, const Bound& bound) {
  const std::vector<std::int64_t> all_times{1500, 2600, 3000, 3999, 4500, 6000};
  const Bytes bob(32, 0xb0);
  std::vector<Choice> menu;
  const auto seen = h.seen;
  // `times`: of this kind in the bounds that do not take every time; none:
  // in those it is not offered.
  const auto offer = [&](std::string label, std::vector<std::int64_t> times, bool needs_key, bool adds,
                         std::function<Item(std::int64_t, const std::vector<const document::LogEntry*>&)> make) {
    for (const std::int64_t t : bound.every_time ? all_times : times) {
      menu.push_back({label + " @" + std::to_string(t), needs_key, adds,
                      [make, t](const auto& earlier) { return make(t, earlier); }});
    }
  };
  const auto plain = [&](std::string label, std::vector<std::int64_t> times, std::uint8_t key, cbor::Value update) {
    offer(label, std::move(times), key != kLaptop, false, [&ann, key, update, label](std::int64_t t, const auto&) {
      return Item{ann.entry(t, {key}, update), label, true};
    });
  };
  const auto removal = [&](std::uint8_t key, std::uint8_t victim, bool keeps, std::vector<std::int64_t> times) {
    const std::string label = (key == kLaptop ? "" : "09 ") + std::string("removes ") + std::to_string(victim) +
                              (keeps ? " keeping all it saw" : "");
    offer(label, std::move(times), key != kLaptop, false,
          [&ann, key, victim, keeps, seen, label](std::int64_t t, const auto& earlier) {
            std::vector<const document::LogEntry*> kept;
            if (keeps) {
              kept = seen;
              kept.insert(kept.end(), earlier.begin(), earlier.end());
            }
            return Item{ann.entry(t, {key}, pull(victim), removal_notes({victim}, kept)), label, true};
          });
  };
  const bool ci = bound.small_menu;
  const std::vector<std::int64_t> three{1500, 3999, 6000};
  const std::vector<std::int64_t> before{1500}, after{6000}, between{3999};
  offer("adds key 09", ci ? before : three, false, true,
        [&ann](std::int64_t t, const auto&) { return Item{ann.entry(t, {kLaptop}, add(kThiefKey)), "adds 09", true}; });
  removal(kLaptop, kPhone, false, ci ? after : three);
  removal(kLaptop, kPhone, true, ci ? before : three);
  removal(kLaptop, kLaptop, true, ci ? between : three);
  removal(kLaptop, kTablet, false, ci ? std::vector<std::int64_t>{} : before);
  if (bound.every_time) {
    removal(kLaptop, kLaptop, false, {});
    removal(kLaptop, kTablet, true, {});
  }
  plain("removes the phone without notes", ci ? before : three, kLaptop, pull(kPhone));
  plain("retitles", ci ? between : three, kLaptop, retitle("thief"));
  plain("locks the signer list", ci ? before : three, kLaptop, lock_signers());
  plain("deletes", ci ? between : three, kLaptop, deletion());
  plain("restores", ci ? std::vector<std::int64_t>{} : after, kLaptop, restore());
  plain("opens the write rules", before, kLaptop, open_rules());
  plain("09 retitles", ci ? std::vector<std::int64_t>{} : between, kThiefKey, retitle("thief 09"));
  removal(kThiefKey, kPhone, false, before);
  if (bound.every_time) plain("09 adds 10", {}, kThiefKey, add(kThiefKey2));
  offer("Bob retitles", between, false, false, [&ann, bob](std::int64_t t, const auto&) {
    return Item{ann.entry(t, {0x42}, retitle("Bob was here"), {}, bob), "Bob retitles", true};
  });
  // The laptop's own entries signed again by its key are the entries
  // themselves: only the others' make a copy.
  for (const auto& item : h.items) {
    if (std::find(seen.begin(), seen.end(), &item.entry) == seen.end()) continue;
    if (item.entry.signatures->front().signer_id == Bytes{kLaptop}) continue;
    if (ci && item.label != "phone adds tablet") continue;
    const Item* original = &item;
    menu.push_back({"re-signs \"" + item.label + "\"", false, false, [&ann, original](const auto&) {
                      return Item{ann.resigned(original->entry, kLaptop), "copy of " + original->label, true, original};
                    }});
  }
  return menu;
}

std::string labels(const std::vector<const Item*>& items) {
  std::string out;
  for (const Item* item : items) out += (out.empty() ? "" : "; ") + item->label + " @" + std::to_string(item->entry.time);
  return out;
}

struct SearchFigures {
  std::size_t combinations = 0;
  std::size_t cases = 0;
  std::size_t failures = 0;
};

// Every combination of up to three of the menu's choices (a key the thief
// added signs only beside its addition), with every set of Ann's entries.
void search_world(const Ann& ann, bool laptop_added_tablet, bool heard, const Bound& bound, SearchFigures& figures) {
  const Honest h = honest_world(ann, laptop_added_tablet, heard);
  const std::vector<Choice> menu = thief_menu(ann, h, bound);
  Evaluator evaluator(ann);
  const std::size_t n_honest = h.items.size();

  // Ann's own entries alone, by the set held (a bit per entry).
  std::vector<Outcome> baseline(1u << n_honest);
  for (unsigned mask = 0; mask < baseline.size(); ++mask) {
    std::vector<const Item*> held;
    for (std::size_t i = 0; i < n_honest; ++i) {
      if (mask & (1u << i)) held.push_back(&h.items[i]);
    }
    baseline[mask] = evaluator.outcome(held);
  }

  const auto check = [&](const std::vector<std::size_t>& picks) {
    bool adds_key = false, needs_key = false;
    for (const std::size_t p : picks) {
      adds_key |= menu[p].adds_key;
      needs_key |= menu[p].needs_added_key;
    }
    if (needs_key && !adds_key) return;
    ++figures.combinations;
    std::vector<Item> thief;
    std::vector<const document::LogEntry*> earlier;
    thief.reserve(picks.size());
    for (const std::size_t p : picks) {
      thief.push_back(menu[p].make(earlier));
      earlier.push_back(&thief.back().entry);
    }
    for (unsigned mask = 0; mask < baseline.size(); ++mask) {
      const bool removal_held = mask & (1u << h.removal);
      // The bound "ci": the sets that hold the laptop's and the tablet's
      // addition with the removal, and all of Ann's but the removal.
      const unsigned both_added = 1u | 2u;
      if (!bound.every_set &&
          !(removal_held ? (mask & both_added) == both_added : mask == baseline.size() - 1 - (1u << h.removal))) {
        continue;
      }
      std::vector<const Item*> held;
      for (std::size_t i = 0; i < n_honest; ++i) {
        if (mask & (1u << i)) held.push_back(&h.items[i]);
      }
      for (const Item& item : thief) held.push_back(&item);
      ++figures.cases;
      const Outcome got = evaluator.outcome(held);
      const bool signer_left = std::any_of(got.signers.begin(), got.signers.end(),
                                           [](const auto& s) { return s.second.current; });
      if (removal_held ? got == baseline[mask] : signer_left) continue;
      if (++figures.failures > 20) continue;
      std::string ann_holds;
      for (std::size_t i = 0; i < n_honest; ++i) {
        if (mask & (1u << i)) ann_holds += (ann_holds.empty() ? "" : "; ") + h.items[i].label;
      }
      ADD_FAILURE() << (laptop_added_tablet ? "[laptop added the tablet] " : "")
                    << (heard ? "[thief heard of its removal] " : "") << "device holds: " << ann_holds
                    << "\n  thief: " << labels(std::vector<const Item*>(held.end() - thief.size(), held.end()))
                    << "\n  got:      " << describe(got)
                    << (removal_held ? "\n  expected: " + describe(baseline[mask]) : std::string("\n  no signer left"));
    }
  };
  const std::size_t m = menu.size();
  for (std::size_t a = 0; a < m; ++a) {
    check({a});
    for (std::size_t b = a + 1; b < m; ++b) {
      check({a, b});
      for (std::size_t c = b + 1; c < m; ++c) check({a, b, c});
    }
  }
}

TEST(IdentityRuleSearch, AStolenLaptopChangesNothingOnceThePhoneRemovedIt) {
  const Bound bound = bound_asked();
  const Ann ann;
  SearchFigures figures;
  const auto started = std::chrono::steady_clock::now();
  for (const bool laptop_added_tablet : {false, true}) {
    for (const bool heard : {true, false}) {
      if (heard || bound.every_world) search_world(ann, laptop_added_tablet, heard, bound, figures);
    }
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("[search] %s bound: %zu combinations of the thief's entries, %zu cases, %.1f s\n", bound.name,
              figures.combinations, figures.cases, seconds);
  EXPECT_EQ(figures.failures, 0u);
}

// What the rule reads is fixed by the set of entries a device holds; that
// the store keeps it so is shown here: a sample of the search's cases taken
// by a real store in three orders (by time, the reverse, the thief's first,
// each copy before the genuine entry it copies) ends as the rule says.
TEST(IdentityRuleSearch, TheStoreEndsAsTheRuleSaysInEveryOrder) {
  const Ann ann;
  const Honest h = honest_world(ann, true, true);
  const std::vector<Choice> menu = thief_menu(ann, h, Bound{"ci", false, false, false, true});
  Evaluator evaluator(ann);
  std::size_t sampled = 0;
  for (std::size_t a = 0; a < menu.size(); a += 2) {
    for (std::size_t b = a + 1; b < menu.size(); b += 3) {
      for (std::size_t c = b + 1; c < menu.size(); c += 4) {
        if ((menu[a].needs_added_key || menu[b].needs_added_key || menu[c].needs_added_key) &&
            !(menu[a].adds_key || menu[b].adds_key || menu[c].adds_key)) {
          continue;
        }
        ++sampled;
        std::vector<Item> thief;
        std::vector<const document::LogEntry*> earlier;
        thief.reserve(3);
        for (const std::size_t p : {a, b, c}) {
          thief.push_back(menu[p].make(earlier));
          earlier.push_back(&thief.back().entry);
        }
        std::vector<const Item*> held;
        for (const Item& item : h.items) held.push_back(&item);
        for (const Item& item : thief) held.push_back(&item);
        const Outcome expected = evaluator.outcome(held);

        std::vector<const Item*> by_time = held;
        std::stable_sort(by_time.begin(), by_time.end(), [](const Item* x, const Item* y) {
          return x->entry.time < y->entry.time || (x->entry.time == y->entry.time && x->copy_of && !y->copy_of);
        });
        std::vector<const Item*> reversed(by_time.rbegin(), by_time.rend());
        std::stable_sort(reversed.begin(), reversed.end(), [](const Item* x, const Item* y) { return x->copy_of && !y->copy_of; });
        std::vector<const Item*> thief_first = held;
        std::stable_partition(thief_first.begin(), thief_first.end(), [](const Item* x) { return x->thief; });
        for (const auto* order : {&by_time, &reversed, &thief_first}) {
          SCOPED_TRACE(labels(*order));
          IdentityLog log(100, {signer_element(kPhone, kPhone)});
          ASSERT_EQ(log.uid, ann.uid());
          for (const Item* item : *order) {
            auto outcome = document::inject(*log.store, document::PeerLogEntry::from_log_entry(item->entry), log.uid);
            ASSERT_TRUE(outcome.ok()) << outcome.error().display();
          }
          const auto row = log.store->persistence->get_document(log.root).value();
          const auto trashed = log.store->persistence->get_trash(log.root).value();
          ASSERT_TRUE(row || trashed);
          EXPECT_EQ(row ? row->doc.hashable_bytes().value() : trashed->doc.hashable_bytes().value(), expected.state)
              << cbor::diagnostic((row ? row->doc : trashed->doc).value()) << "\n against "
              << cbor::diagnostic(document::Document::from_cbor(expected.state).value().value());
          EXPECT_EQ(!row, expected.deleted);
          const SignersFromLog history = log.history();
          Outcome stored;
          stored.signers = history.signers;
          stored.state = expected.state;
          stored.deleted = expected.deleted;
          EXPECT_TRUE(stored == expected) << describe(stored) << " against " << describe(expected);
        }
      }
    }
  }
  EXPECT_GE(sampled, 12u);
}

}  // namespace
}  // namespace velk::dashboard::testing::search
