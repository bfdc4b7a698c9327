// The worlds the identity rule search runs over (identity_rule_search.h):
// Ann's own history in one of several shapes, what her stolen devices'
// thieves saw of it, and the menu of entries they may write. A case is a
// set of the thieves' picks from the menu with a set of Ann's entries a
// device holds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "identity_rule_search.h"

namespace velk::dashboard::testing::search {

// Which of the menu's kinds a world looks at in the bound "ci".
enum Focus : unsigned {
  kBase = 1,       // removals, locks, deletions, opened rules, copies, Bob
  kRekey = 2,      // listings that change a key or name an id not the key's hash
  kCopies = 4,     // signatures of keys a device never listed, or that fail
  kAddedBack = 8,  // locks around a signer removed and added back
  kTwoThieves = 16,
  kPrevChain = 32,  // entries withheld behind a removal's prev
};

// The shape of Ann's own history.
struct World {
  bool laptop_added_tablet = false;  // the tablet joined through the laptop: a removal must keep that
  bool heard = true;                 // the laptop's thief saw its removal too
  bool earlier_velk = false;         // the removals name nothing (an earlier Velk wrote them)
  // The tablet, added first, was removed (2000) and added back (3000) by
  // the phone; the tablet removes the laptop. (Added after the laptop, the
  // tablet would lose to a removal the laptop's thief dates back: of two
  // signers, the one listed longer stays.)
  bool tablet_added_back = false;
  bool tablet_stolen = false;  // a second thief: the phone removes the tablet too (4100)
  // The laptop's thief wrote W ("adds 09", 3000) and showed the phone only
  // Z (a retitle at 3500 whose prev is W); the phone's removal, naming
  // nothing, follows Z. W is handed out afterwards.
  bool prev_through_thief = false;
  // The laptop's thief re-keyed the tablet to ee (3000) and, as the tablet
  // with that key, added 09 (5000); the re-keying reached the phone, whose
  // removal keeps it.
  bool rekeying_kept = false;
  unsigned focus = kBase;

  std::string name() const {
    std::string out;
    const auto note = [&](bool on, const char* what) {
      if (on) out += std::string("[") + what + "] ";
    };
    note(laptop_added_tablet, "laptop added the tablet");
    note(!heard, "thief did not hear of its removal");
    note(earlier_velk, "removals by an earlier Velk");
    note(tablet_added_back, "tablet removed and added back, removes the laptop");
    note(tablet_stolen, "tablet stolen too");
    note(prev_through_thief, "removal's prev through the thief's entries");
    note(rekeying_kept, "removal keeps the thief's re-keying");
    return out;
  }
};

// The signer list set again with `rekeyed`'s key changed to ee.
inline cbor::Value signers_rekeying(std::uint8_t rekeyed) {
  std::vector<cbor::Value> list;
  for (const std::uint8_t key : {kPhone, kLaptop, kTablet}) {
    list.push_back(key == rekeyed ? listed_as(key, kRogue) : signer_element(key));
  }
  return set_signers(std::move(list));
}

// Ann's entries in a world, then the thief's entries it fixes.
struct Honest {
  std::vector<Item> items;
  unsigned ann = 0;        // bits of Ann's own entries
  unsigned removals = 0;   // bits of the removals of the stolen devices
  unsigned additions = 0;  // bits a device holding the removals holds in the bound "ci"
  unsigned shown = 0;      // the bit of the thief's entry the world fixes that the phone held
  // Ann's entries that first list a remover other than the phone: without
  // them a device ranks the remover below the laptop, and of two signers
  // the one listed longer stays.
  unsigned remover_first_listed = 0;
  std::size_t tablet_added = 0;                 // the entry that first lists the tablet
  std::vector<const document::LogEntry*> seen;  // what the thieves saw before the thefts
};

inline Honest honest_world(const Ann& ann, const World& w) {
  Honest h;
  h.items.reserve(8);
  // Each of Ann's entries is written on a device that holds the one before
  // it: its `prev` is that entry.
  const auto next = [&](std::int64_t time, std::uint8_t signer, cbor::Value update,
                        std::vector<std::pair<std::string, cbor::Value>> notes, std::string label,
                        const document::Hash* prev = nullptr) {
    if (prev == nullptr && !h.items.empty()) prev = &h.items.back().entry.hash;
    h.items.push_back({ann.entry(time, {by(signer)}, std::move(update), std::move(notes), {}, prev), std::move(label)});
    h.ann |= 1u << (h.items.size() - 1);
    return h.items.size() - 1;
  };
  const auto notes = [&](std::uint8_t removed, std::vector<const document::LogEntry*> kept) {
    return w.earlier_velk ? std::vector<std::pair<std::string, cbor::Value>>{} : removal_notes({removed}, kept);
  };
  const auto bit = [](std::size_t i) { return 1u << i; };
  if (w.tablet_added_back) {
    h.tablet_added = next(900, kPhone, add_signer(kTablet), {}, "phone adds tablet");
    h.remover_first_listed = bit(h.tablet_added);
    h.additions |= h.remover_first_listed;
    h.additions |= bit(next(1000, kPhone, add_signer(kLaptop), {}, "phone adds laptop"));
    h.additions |= bit(next(2000, kPhone, remove_signer(kTablet), notes(kTablet, {}), "phone removes tablet"));
    h.additions |= bit(next(3000, kPhone, add_signer(kTablet), {}, "phone adds tablet back"));
    for (const Item& item : h.items) h.seen.push_back(&item.entry);
    h.removals |= bit(next(4000, kTablet, remove_signer(kLaptop), notes(kLaptop, {}), "tablet removes laptop"));
    if (w.heard) h.seen.push_back(&h.items.back().entry);
    next(5000, kTablet, add_signer(kAdded), {}, "tablet adds a key");
    return h;
  }
  h.additions |= bit(next(1000, kPhone, add_signer(kLaptop), {}, "phone adds laptop"));
  h.tablet_added = next(2000, w.laptop_added_tablet ? kLaptop : kPhone, add_signer(kTablet), {},
                        w.laptop_added_tablet ? "laptop adds tablet" : "phone adds tablet");
  h.additions |= bit(h.tablet_added);
  next(2500, kLaptop, retitle("Ann L"), {}, "laptop retitles");
  std::vector<const document::LogEntry*> laptop_work{&h.items[2].entry};
  if (w.laptop_added_tablet) laptop_work.insert(laptop_work.begin(), &h.items[1].entry);
  for (const Item& item : h.items) h.seen.push_back(&item.entry);
  // The thief's entries the world fixes, placed after Ann's.
  std::vector<Item> fixed;
  fixed.reserve(4);
  std::size_t shown = 0;  // of `fixed`, the one the phone held
  const document::Hash* removal_prev = nullptr;
  if (w.prev_through_thief) {
    Item adds_09{ann.entry(3000, {by(kLaptop)}, add_signer(kThiefKey), {}, {}, &h.items.back().entry.hash),
                 "W: 03 adds 09 (withheld)", true};
    Item shows{ann.entry(3500, {by(kLaptop)}, retitle("Ann Z"), {}, {}, &adds_09.entry.hash),
               "Z: 03 retitles after W (shown)", true};
    fixed.push_back(std::move(adds_09));
    fixed.push_back(std::move(shows));
    shown = 1;
    removal_prev = &fixed.back().entry.hash;
  }
  if (w.rekeying_kept) {
    Item rekeys{ann.entry(3000, {by(kLaptop)}, signers_rekeying(kTablet)), "R: 03 re-keys the tablet to ee", true};
    rekeys.malformed = true;
    shown = fixed.size();
    fixed.push_back(std::move(rekeys));
    fixed.push_back(
        {ann.entry(5000, {forged(kRogue, kTablet)}, add_signer(kThiefKey)), "F: as 02 with key ee, adds 09", true});
    laptop_work.push_back(&fixed[fixed.size() - 2].entry);
  }
  h.removals |= bit(
      next(4000, kPhone, remove_signer(kLaptop), notes(kLaptop, laptop_work), "phone removes laptop", removal_prev));
  if (w.heard) h.seen.push_back(&h.items.back().entry);
  if (w.tablet_stolen) {
    h.removals |= bit(next(4100, kPhone, remove_signer(kTablet), notes(kTablet, {}), "phone removes tablet"));
  }
  next(5000, w.tablet_stolen ? kPhone : kTablet, add_signer(kAdded), {},
       w.tablet_stolen ? "phone adds a key" : "tablet adds a key");
  for (std::size_t k = 0; k < fixed.size(); ++k) {
    if (k == shown) h.shown = 1u << h.items.size();
    h.items.push_back(std::move(fixed[k]));
    h.seen.push_back(&h.items.back().entry);
  }
  return h;
}

// How far the search goes.
struct Bound {
  const char* name;
  bool small_times = false;     // each kind at its times of the bound "small", not "ci"'s
  bool every_set = false;       // every set of Ann's entries
  bool full_menu = false;       // every world takes the whole menu, not the kinds of its focus
  bool more_worlds = false;     // the worlds crossed, and those the thief did not hear of its removal in
  std::size_t store_every = 0;  // one case in so many goes through the store too
  std::size_t part = 0, parts = 1;  // this process takes the worlds w with w % parts == part
};

// VELK_IDENTITY_SEARCH_STORE_EVERY=n takes one case in n through the store
// in place of the bound's share (1: every case).
inline Bound bound_asked() {
  const char* asked = std::getenv("VELK_IDENTITY_SEARCH");
  const std::string name = asked ? asked : "ci";
  Bound bound = name == "large"   ? Bound{"large", true, true, true, true, 1999}
                : name == "small" ? Bound{"small", true, true, false, false, 499}
                                  : Bound{"ci", false, false, false, false, 15};
  if (const char* every = std::getenv("VELK_IDENTITY_SEARCH_STORE_EVERY")) {
    bound.store_every = std::max<std::size_t>(1, std::strtoull(every, nullptr, 10));
  }
  if (const char* part = std::getenv("VELK_IDENTITY_SEARCH_PART")) {
    unsigned k = 0, n = 1;
    if (std::sscanf(part, "%u/%u", &k, &n) == 2 && n > 0 && k < n) bound.part = k, bound.parts = n;
  }
  return bound;
}

// The worlds searched. The bound "ci" takes each with its focus only.
inline std::vector<World> worlds(const Bound& bound) {
  std::vector<World> out = {
      {.focus = kBase},
      {.laptop_added_tablet = true, .earlier_velk = true, .focus = kBase},
      {.rekeying_kept = true, .focus = kRekey},
      {.laptop_added_tablet = true, .focus = kCopies},
      {.tablet_added_back = true, .focus = kAddedBack},
      {.tablet_stolen = true, .focus = kTwoThieves},
      {.earlier_velk = true, .prev_through_thief = true, .focus = kPrevChain},
  };
  if (bound.more_worlds) {
    // The thief's keep lists without its removal among what it saw.
    for (const std::size_t i : {0, 1, 4, 5}) {
      World w = out[i];
      w.heard = false;
      out.push_back(w);
    }
    out.push_back({.laptop_added_tablet = true});
    out.push_back({.earlier_velk = true});
    out.push_back({.laptop_added_tablet = true, .tablet_stolen = true, .focus = kTwoThieves});
    out.push_back({.earlier_velk = true, .tablet_added_back = true, .focus = kAddedBack});
  }
  return out;
}

// One pick of a thief's: the entry it writes, made once the picks before
// it are known (a keep list may name them).
struct Choice {
  std::string label;
  std::uint8_t needs = 0;  // signed by a key a thief adds: offered only beside a pick that adds it
  std::uint8_t adds = 0;
  std::function<Item(const std::vector<const document::LogEntry*>& earlier)> make;
};

std::vector<Choice> thief_menu(const Ann& ann, const Honest& h, const World& w, const Bound& bound);

}  // namespace velk::dashboard::testing::search
