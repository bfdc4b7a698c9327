// The identity rule judged by what it must guarantee, over the histories of
// identity_rule_search_histories.h, on each device: the one that holds
// everything and each honest remover with what the thief showed it.
//  - The identity always has a signer.
//  - The removed laptop's entries that its honest removal does not keep (and
//    whatever a key only they add signs) change nothing: the device ends as
//    it would without them, signers, removal times and document alike; so
//    such a key is never listed, and they remove nobody.
//  - An honest entry that counted where its device wrote it counts on every
//    device, and the laptop stays removed; unless an honest removal kept a
//    thief's change of the signers (the thief then acted with the honest
//    device's consent), or the script was cut short before the laptop's
//    removal (the thief, still a signer, may remove a device by right).
//  - Through a real store checking signatures as a device does, in two
//    orders (by time; in reverse, after copies of every honest entry under
//    another claim and with a stranger's signature beside): the device ends
//    alike in both and as the plain replay says, and the proof it pushes to
//    its core proves exactly the signers it lists.
// A history cut short (an honest device could not write a step, the thief
// having removed it or its lister first) is checked too, as far as it was
// written: the rest of its script would never be written.
// Bounds: "ci" (in every build of the tests, about a minute each under the
// sanitizers on a busy machine) takes every pick at two times, after the
// last step the thief saw, withheld or shown to every later remover, and
// one pair of picks in 20 (in the scripts of junior listings again and of
// two stolen devices, one in 300, the only ones with entries signed by
// two keys, naming nobody, taking off a key the thief listed or taking
// signers off without naming anyone; and copies
// of Ann's removals and listings again alone); one combination in 12 goes
// through the store.
// VELK_IDENTITY_SEARCH=small takes every copy, every letter and one pair in
// 20 in every script, and =large takes every pick at eight times, every `prev`, keep
// list and showing, in thirteen scripts, one pair in 200, and one
// combination in 40 through the store. With VELK_IDENTITY_SEARCH_PART=k/n
// a process takes every n-th combination from the k-th, so that n
// processes share a bound.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "identity_rule_search_guarantees_store.h"
#include "identity_rule_search_histories.h"

namespace velk::dashboard::testing::search::guarantees {
namespace {

struct GuaranteeBound {
  const char* name;
  std::size_t max_picks;
  std::vector<std::int64_t> times;
  bool every_prev;
  bool every_keep;
  bool all_scripts;
  bool every_showing;  // else withheld, or shown to every later remover
  std::size_t pairs_every;  // of the combinations of two picks, one in so many
  std::size_t store_every;  // of the combinations searched, one in so many goes through the store
  std::size_t fresh_pairs_every;  // in a script the bound takes thinly
  // Else copies of removals and of listings again only, and the letters of
  // two keys, of removals of nobody and of unnamed take-offs in the scripts
  // taken thinly only.
  bool fresh_everywhere;
  std::size_t part = 0, parts = 1;  // this process takes the combinations c with c % parts == part
};

GuaranteeBound guarantee_bound() {
  const char* asked = std::getenv("VELK_IDENTITY_SEARCH");
  const std::string name = asked != nullptr ? asked : "ci";
  GuaranteeBound bound =
      name == "large"
          ? GuaranteeBound{"large", 2, {1050, 1500, 1999, 2500, 3500, 3999, 4500, 6000}, true, true, true, true, 200,
                           40, 200, true}
      : name == "small" ? GuaranteeBound{"small", 2, {1500, 3999}, false, false, false, false, 20, 12, 20, true}
                        : GuaranteeBound{"ci", 2, {1500, 3999}, false, false, false, false, 20, 12, 300, false};
  if (const char* part = std::getenv("VELK_IDENTITY_SEARCH_PART")) {
    unsigned k = 0, n = 1;
    if (std::sscanf(part, "%u/%u", &k, &n) == 2 && n > 0 && k < n) bound.part = k, bound.parts = n;
  }
  return bound;
}

// Every pick the bound offers after `earlier` picks, in `script` with
// `later_removals` honest removals after the theft. Copies come after
// every other pick.
std::vector<Pick> picks_after(const GuaranteeBound& bound, const Script& script, const std::vector<Pick>& earlier,
                              std::size_t later_removals) {
  std::vector<Pick> out;
  const bool own_key = std::any_of(earlier.begin(), earlier.end(), [](const Pick& p) {
    return p.letter == Letter::AddsOwnKey || p.letter == Letter::RestoresAddingOwnKey;
  });
  const unsigned every_keep = (2u << earlier.size()) - 1;
  const unsigned every_shown = (1u << later_removals) - 1;
  // A copy of each of Ann's listings and removals, signed by a key the
  // thieves hold: the laptop's, 09 once listed, the old device's once
  // removed.
  std::vector<std::size_t> copiers{kLaptopK};
  if (own_key) copiers.push_back(kThiefsK);
  if (script.old_removed()) copiers.push_back(kOldK);
  for (std::size_t s = 0; s < script.steps.size(); ++s) {
    const Step& step = script.steps[s];
    if (step.kind == Step::Retitle) continue;
    const bool listed_before = std::any_of(script.steps.begin(), script.steps.begin() + static_cast<std::ptrdiff_t>(s),
                                           [&](const Step& e) { return e.kind == Step::Add && e.subject == step.subject; });
    if (!bound.fresh_everywhere && step.kind == Step::Add && !listed_before) continue;
    for (const std::size_t key : copiers) out.push_back({Letter::Copy, step.time, 0, 0, 0, s, key});
  }
  if (!earlier.empty() && earlier.back().letter == Letter::Copy) return out;
  for (int l = 0; l < kLetters; ++l) {
    const Letter letter = static_cast<Letter>(l);
    if (needs_own_key(letter) && !own_key) continue;
    if (by_old(letter) && !script.old_removed()) continue;
    const bool fresh_letter = letter == Letter::RemovesTabletWithOwnKey || letter == Letter::RemovesNobody ||
                              by_old(letter) || letter == Letter::ListsAndRemovesOwnKey ||
                              letter == Letter::ListsAndNamesOwnKey || changes_signers_unnamed(letter);
    if (fresh_letter && !script.fresh && !bound.fresh_everywhere) continue;
    std::set<unsigned> keeps{0};
    if (removes(letter) && !by_own_key(letter) && !by_old(letter)) {
      if (bound.every_keep) {
        for (unsigned k = 1; k <= every_keep; ++k) keeps.insert(k);
      } else {
        // Nothing, all it saw, its own step alone, its earlier pick alone.
        keeps = {0, every_keep, 1};
        if (!earlier.empty()) keeps.insert(2);
      }
    }
    std::vector<int> prevs{0};
    if (bound.every_prev) prevs = earlier.empty() ? std::vector<int>{-1, 0} : std::vector<int>{-1, 0, 1};
    for (const std::int64_t time : bound.times) {
      for (const unsigned keep : keeps) {
        for (const int prev : prevs) {
          for (unsigned shown = 0; shown <= every_shown; ++shown) {
            if (bound.every_showing || shown == 0 || shown == every_shown) out.push_back({letter, time, prev, keep, shown});
          }
        }
      }
    }
  }
  return out;
}

struct Figures {
  std::size_t combinations = 0, built = 0, cut_short = 0, through_store = 0, failures = 0;
};

using Visit = std::function<void(const History&)>;

// SplitMix64's finalizer: a fixed sample that ties no pick to another.
std::uint64_t mix(std::uint64_t n) {
  n += 0x9e3779b97f4a7c15u;
  n = (n ^ (n >> 30)) * 0xbf58476d1ce4e5b9u;
  n = (n ^ (n >> 27)) * 0x94d049bb133111ebu;
  return n ^ (n >> 31);
}

// Every history of `bound`, or one in `every` of them.
void for_each_history(const GuaranteeBound& bound, Figures& figures, const Visit& visit, std::size_t every = 1) {
  std::uint64_t sequence = 0, taken = 0, sampled_so_far = 0;
  const Ann fake;
  const Evaluator evaluator(fake);
  for (const Script& script : scripts(bound.all_scripts)) {
    const RealAnn ann(script.genesis);
    const History prefix = build(ann, script, {}, evaluator);
    EXPECT_TRUE(prefix.cut_short.empty()) << script.name << ": " << prefix.cut_short;
    std::size_t later_removals = 0;
    for (std::size_t s = script.thief_saw; s < script.steps.size(); ++s) {
      later_removals += script.steps[s].kind == Step::Remove;
    }
    const std::size_t pairs_every = script.fresh ? bound.fresh_pairs_every : bound.pairs_every;
    std::function<void(std::vector<Pick>&)> grow = [&](std::vector<Pick>& picks) {
      const bool sampled = (picks.size() < 2 || mix(sequence++) % pairs_every == 0) &&
                           (every == 1 || mix(~taken++) % every == 0);
      if (!picks.empty() && sampled && sampled_so_far++ % bound.parts == bound.part) {
        ++figures.combinations;
        const History h = build(ann, script, picks, evaluator, &prefix);
        if (std::getenv("VELK_IDENTITY_SEARCH_WORLDS") && figures.combinations % 500 == 0) {
          std::printf("[search] %s: %zu combinations\n", script.name, figures.combinations);
          std::fflush(stdout);
        }
        ++(h.cut_short.empty() ? figures.built : figures.cut_short);
        visit(h);
      }
      if (picks.size() == bound.max_picks) return;
      // In the order the thief writes them: a keep list names only earlier
      // picks, and a key of its own signs only after a pick added it.
      for (const Pick& next : picks_after(bound, script, picks, later_removals)) {
        picks.push_back(next);
        grow(picks);
        picks.pop_back();
      }
    };
    std::vector<Pick> none;
    grow(none);
  }
}

struct Held {
  std::string name;
  std::vector<const document::LogEntry*> entries;
  bool every_step = true;  // holds each of Ann's steps with her own signature
};

// The devices of a history: all of it, each honest remover's (once each
// set of entries), and, where the thief copied Ann's entries, one that
// holds Ann's entries but those, and the thief's copies alone (so that Ann's
// entries held tell which of her removals stand there).
std::vector<Held> devices(const History& h) {
  std::vector<Held> out{{"every entry", h.all()}};
  for (const auto& [name, k] : {std::pair{"the tablet's", kTabletK}, std::pair{"the phone's", kPhoneK},
                                std::pair{"the new device's", kNewK}}) {
    auto held = h.held_by(k);
    if (std::none_of(out.begin(), out.end(), [&](const auto& d) { return d.entries == held; }))
      out.push_back({name, std::move(held)});
  }
  std::set<std::size_t> withheld;
  for (const std::size_t t : h.thief) {
    if (h.entries[t].copy_of) withheld.insert(*h.entries[t].copy_of);
  }
  if (!withheld.empty()) {
    Held only_copies{"Ann's entries but the copied ones, and the copies", {}, false};
    for (std::size_t i = 0; i < h.entries.size(); ++i) {
      const Written& w = h.entries[i];
      if (w.thief ? w.copy_of.has_value() : !withheld.contains(i)) only_copies.entries.push_back(&w.entry);
    }
    out.push_back(std::move(only_copies));
  }
  return out;
}

// Ann's signers by name.
std::string named(const Outcome& o) {
  std::string out;
  for (std::size_t k = 0; k < kWhoCount; ++k) {
    const auto it = o.signers.find(keys()[k].id());
    if (it == o.signers.end()) continue;
    out += std::string(" ") + who_name(k) +
           (it->second.current ? "" : "(removed@" + std::to_string(it->second.removed_at) + ")");
  }
  const std::string rest = describe(o);
  return "signers:" + out + rest.substr(rest.find(" name:"));
}

// Of `who`, those `o` lists as removed.
std::set<std::size_t> removed_in(const Outcome& o, const std::set<std::size_t>& who) {
  std::set<std::size_t> out;
  for (const std::size_t k : who) {
    const auto it = o.signers.find(keys()[k].id());
    if (it != o.signers.end() && !it->second.current) out.insert(k);
  }
  return out;
}

bool signer_left(const Outcome& o) {
  return std::any_of(o.signers.begin(), o.signers.end(), [](const auto& s) { return s.second.current; });
}

TEST(IdentityRuleSearch, EveryDeviceKeepsWhatTheRuleGuarantees) {
  const GuaranteeBound bound = guarantee_bound();
  const Ann fake;
  const Evaluator evaluator(fake);
  Figures figures;
  std::size_t shown_failures = 0;
  const auto started = std::chrono::steady_clock::now();
  for_each_history(bound, figures, [&](const History& h) {
    const RealAnn ann(h.script->genesis);
    // The thieves' entries (and copies) whose every signature is one the
    // guarantee leaves standing nowhere on a device where the removed
    // devices `removed` are removed: a removed device's that its honest
    // removal does not keep, and that of a key only such entries add.
    const auto kept_by_removal = [&](std::size_t who, const document::Hash& hash) {
      const auto removal = h.kept_by.find(who);
      return removal == h.kept_by.end() ||
             std::find(removal->second.begin(), removal->second.end(), hash) != removal->second.end();
    };
    const auto unkept_where = [&](const std::set<std::size_t>& removed) {
      const auto unkept_by = [&](std::size_t who, const document::Hash& hash) {
        return removed.contains(who) && !kept_by_removal(who, hash);
      };
      bool own_key_unkept = true;
      for (const std::size_t t : h.thief) {
        const Written& w = h.entries[t];
        if (w.lists_own_key && !unkept_by(kLaptopK, w.entry.hash)) {
          own_key_unkept = false;
        }
      }
      std::set<const document::LogEntry*> out;
      for (const std::size_t t : h.thief) {
        const Written& w = h.entries[t];
        const auto& sigs = *w.entry.signatures;
        if (std::all_of(sigs.begin(), sigs.end(), [&](const auto& s) {
              if (s.signer_id == keys()[kThiefsK].id()) return own_key_unkept;
              for (const std::size_t who : {kLaptopK, kOldK}) {
                if (s.signer_id == keys()[who].id()) return unkept_by(who, w.entry.hash);
              }
              return false;
            })) {
          out.insert(&w.entry);
        }
      }
      return out;
    };
    // The keys whose last honest step written removes them.
    std::set<std::size_t> removed_at_last;
    for (std::size_t s = 0; s < h.honest.size(); ++s) {
      const Step& step = h.script->steps[s];
      if (step.kind == Step::Remove) removed_at_last.insert(step.subject);
      if (step.kind == Step::Add) removed_at_last.erase(step.subject);
    }
    std::set<std::size_t> stolen_removed;
    for (const std::size_t who : {kLaptopK, kOldK}) {
      if (removed_at_last.contains(who)) stolen_removed.insert(who);
    }
    std::vector<std::string> wrong;
    for (const auto& [name, held, every_step] : devices(h)) {
      const auto log = log_of(ann, held);
      std::set<document::Hash> passed;
      const Outcome got = evaluator.replay(log, &passed);
      if (!signer_left(got)) wrong.push_back(name + ": no signer left");
      // Where one of Ann's steps is withheld, a stolen device is removed
      // only where her entries held remove it.
      std::set<std::size_t> removed_here = stolen_removed;
      if (!every_step) {
        std::vector<const document::LogEntry*> own;
        for (const std::size_t i : h.honest) {
          if (std::find(held.begin(), held.end(), &h.entries[i].entry) != held.end()) own.push_back(&h.entries[i].entry);
        }
        removed_here = removed_in(evaluator.replay(log_of(ann, own)), stolen_removed);
      }
      // Nor is one whose removal does not stand even without its unkept
      // entries (an honest removal kept a thief's change that unseats it):
      // its entries are then a signer's.
      Outcome bare = got;
      for (;;) {
        const std::set<const document::LogEntry*> unkept_here = unkept_where(removed_here);
        std::vector<const document::LogEntry*> without;
        for (const auto* e : held) {
          if (!unkept_here.contains(e)) without.push_back(e);
        }
        bare = without.size() == held.size() ? got : evaluator.replay(log_of(ann, without));
        std::set<std::size_t> still = removed_in(bare, removed_here);
        if (still == removed_here) break;
        removed_here = std::move(still);
      }
      if (!(got == bare)) {
        wrong.push_back(name + ": the laptop's unkept entries change it:\n      with them    " + named(got) +
                        "\n      without them " + named(bare));
      }
      // Cut short before the laptop's removal, the thief stays a signer:
      // whom it removes meanwhile loses its later entries by right.
      if (h.kept_a_signer_change || !every_step || !removed_at_last.contains(kLaptopK)) continue;
      for (const std::size_t i : h.honest) {
        if (passed.contains(h.entries[i].entry.hash)) {
          wrong.push_back(name + ": \"" + h.entries[i].label + "\" no longer counts");
        }
      }
      for (const std::size_t who : removed_at_last) {
        const auto removed = got.signers.find(keys()[who].id());
        if (removed != got.signers.end() && removed->second.current) {
          wrong.push_back(name + ": the " + who_name(who) + " is listed");
        }
      }
    }
    if (wrong.empty()) return;
    ++figures.failures;
    if (++shown_failures > 10) return;
    std::string what;
    for (const auto& w : wrong) what += "\n  " + w;
    ADD_FAILURE() << h.text() << what;
  });
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "[search] %s bound, guarantees: %zu combinations, %zu histories whole, %zu cut short, %.1f s, %zu failures\n",
      bound.name, figures.combinations, figures.built, figures.cut_short, seconds, figures.failures);
  EXPECT_EQ(figures.failures, 0u);
}

TEST(IdentityRuleSearch, TheStoreAndTheCoresProofEndAsTheReplayInEveryOrder) {
  const GuaranteeBound bound = guarantee_bound();
  const Ann fake;
  const Evaluator evaluator(fake);
  Figures figures;
  std::size_t shown_failures = 0;
  const auto started = std::chrono::steady_clock::now();
  for_each_history(bound, figures, [&](const History& h) {
    ++figures.through_store;
    const RealAnn ann(h.script->genesis);
    const Outcome model = evaluator.replay(log_of(ann, h.all()));
    std::vector<std::string> wrong;
    std::optional<Outcome> first;
    for (const bool reversed : {false, true}) {
      const char* order = reversed ? "in reverse, copies first" : "by time";
      StoreDevice device(ann);
      device.take(h, reversed);
      const Outcome shown = device.shown();
      if (!(shown == model)) {
        wrong.push_back(std::string(order) + ": the store " + named(shown) + "\n      the replay " + named(model));
      }
      if (first && !(shown == *first)) wrong.push_back(std::string(order) + ": ends unlike the other order");
      if (!first) first = shown;
      if (shown.deleted) continue;
      const auto proven = device.proven();
      const auto listed = device.listed();
      if (!proven) {
        wrong.push_back(std::string(order) + ": no proof pushed");
      } else if (*proven != listed) {
        std::string p, l;
        for (std::size_t k = 0; k < kWhoCount; ++k) {
          if (proven->contains(keys()[k].id())) p += std::string(" ") + who_name(k);
          if (listed.contains(keys()[k].id())) l += std::string(" ") + who_name(k);
        }
        wrong.push_back(std::string(order) + ": the proof proves" + p + ", the store lists" + l);
      }
    }
    if (wrong.empty()) return;
    ++figures.failures;
    if (++shown_failures > 10) return;
    std::string what;
    for (const auto& w : wrong) what += "\n  " + w;
    ADD_FAILURE() << h.text() << what;
  }, bound.store_every);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("[search] %s bound, guarantees through the store: %zu histories of %zu, %.1f s, %zu failures\n",
              bound.name, figures.through_store, figures.built + figures.cut_short, seconds, figures.failures);
  EXPECT_GE(figures.through_store * bound.parts, 20u);
  EXPECT_EQ(figures.failures, 0u);
}

}  // namespace
}  // namespace velk::dashboard::testing::search::guarantees
