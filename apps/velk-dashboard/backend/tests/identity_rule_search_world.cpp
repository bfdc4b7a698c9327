// The thieves' menu of the identity rule search (identity_rule_search_world.h).
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "identity_rule_search_world.h"

namespace velk::dashboard::testing::search {

namespace {

std::string hex_byte(std::uint8_t key) {
  static const char* hex = "0123456789abcdef";
  return std::string{hex[key >> 4], hex[key & 15]};
}

using Made = std::function<Item(std::int64_t time, const std::vector<const document::LogEntry*>& earlier)>;

// Builds the menu of one world.
class Menu {
 public:
  Menu(const World& w, const Bound& bound) : w_(w), bound_(bound) {}

  // A kind of entry offered to the worlds of `focus` (to every world with
  // the whole menu), at `ci` times in the bound "ci" and at `small` times
  // in the others.
  void offer(std::string label, unsigned focus, std::vector<std::int64_t> ci, std::vector<std::int64_t> small,
             std::uint8_t needs, std::uint8_t adds, Made make) {
    if (!bound_.full_menu && (focus & w_.focus) == 0) return;
    for (const std::int64_t t : bound_.small_times ? small : ci) {
      choices_.push_back(
          {label + " @" + std::to_string(t), needs, adds, [make, t](const auto& earlier) { return make(t, earlier); }});
    }
  }

  // A copy of one of Ann's entries (its time is the entry's).
  void offer_copy(std::string label, unsigned focus, bool ci, std::uint8_t needs, std::function<Item()> make) {
    if (!bound_.full_menu && (focus & w_.focus) == 0) return;
    if (!bound_.small_times && !ci) return;
    choices_.push_back({std::move(label), needs, 0, [make](const auto&) { return make(); }});
  }

  std::vector<Choice> take() { return std::move(choices_); }

 private:
  const World& w_;
  const Bound& bound_;
  std::vector<Choice> choices_;
};

}  // namespace

std::vector<Choice> thief_menu(const Ann& ann, const Honest& h, const World& w, const Bound& bound) {
  Menu menu(w, bound);
  const auto seen = h.seen;
  const std::vector<std::int64_t> three{1500, 3999, 6000};
  constexpr unsigned kAll = kBase | kRekey | kCopies | kAddedBack | kTwoThieves | kPrevChain;
  // An entry signed by `key`'s own signature.
  const auto plain = [&](const std::string& label, unsigned focus, std::vector<std::int64_t> ci,
                         std::vector<std::int64_t> small, std::uint8_t key, std::uint8_t needs, std::uint8_t adds,
                         cbor::Value update) {
    menu.offer(hex_byte(key) + " " + label, focus, std::move(ci), std::move(small), needs, adds,
               [&ann, key, update, label](std::int64_t t, const auto&) {
                 return Item{ann.entry(t, {by(key)}, update), hex_byte(key) + " " + label, true};
               });
  };
  // A removal of `victim` by `key`, keeping nothing or all it saw.
  const auto removal = [&](std::uint8_t key, std::uint8_t victim, bool keeps, unsigned focus,
                           std::vector<std::int64_t> ci, std::vector<std::int64_t> small, std::uint8_t needs = 0) {
    const std::string label = hex_byte(key) + " removes " + (victim == key ? std::string("itself") : hex_byte(victim)) +
                              (keeps ? " keeping all it saw" : " keeping nothing");
    menu.offer(
        label, focus, std::move(ci), std::move(small), needs, 0,
        [&ann, key, victim, keeps, seen, label](std::int64_t t, const auto& earlier) {
          std::vector<const document::LogEntry*> kept;
          if (keeps) {
            kept = seen;
            kept.insert(kept.end(), earlier.begin(), earlier.end());
          }
          return Item{ann.entry(t, {by(key)}, remove_signer(victim), removal_notes({victim}, kept)), label, true};
        });
  };
  // A malformed listing: `update` lists a key under an id not its hash.
  const auto malformed = [&](const std::string& label, unsigned focus, std::vector<std::int64_t> ci,
                             std::vector<std::int64_t> small, std::uint8_t adds, cbor::Value update) {
    menu.offer("03 " + label, focus, std::move(ci), std::move(small), 0, adds,
               [&ann, update, label](std::int64_t t, const auto&) {
                 Item item{ann.entry(t, {by(kLaptop)}, update), "03 " + label, true};
                 item.malformed = true;
                 return item;
               });
  };
  // An entry signed by `key` in the name of the signer `as`.
  const auto forging = [&](const std::string& label, unsigned focus, std::vector<std::int64_t> ci,
                           std::vector<std::int64_t> small, Sig sig, std::uint8_t needs, std::uint8_t adds,
                           cbor::Value update, std::vector<std::pair<std::string, cbor::Value>> notes = {}) {
    const std::string full = "as " + hex_byte(sig.as) + " with key " + hex_byte(sig.key) + ": " + label;
    menu.offer(full, focus, std::move(ci), std::move(small), needs, adds,
               [&ann, sig, update, notes, full](std::int64_t t, const auto&) {
                 return Item{ann.entry(t, {sig}, update, notes), full, true};
               });
  };

  // The laptop's thief.
  plain("adds 09", kAll, {1500}, three, kLaptop, 0, kThiefKey, add_signer(kThiefKey));
  removal(kLaptop, kPhone, false, kBase | kAddedBack, {6000}, three);
  removal(kLaptop, kPhone, true, kBase | kRekey | kAddedBack | kTwoThieves, {1500}, three);
  removal(kLaptop, kLaptop, true, kBase | kPrevChain, {3999}, three);
  removal(kLaptop, kTablet, false, kBase, {}, {1500, 2500});
  removal(kLaptop, kLaptop, false, kBase, {}, {3999});
  removal(kLaptop, kTablet, true, kBase, {}, {1500});
  plain("removes the phone without notes", kBase | kAddedBack | kPrevChain, {1500}, three, kLaptop, 0, 0,
        remove_signer(kPhone));
  plain("retitles", kAll, {3999}, three, kLaptop, 0, 0, retitle("thief"));
  plain("locks the signer list", kBase | kTwoThieves, {1500}, {1500, 3999, 6000}, kLaptop, 0, 0,
        write_rules_locking({"signers"}));
  // Between the tablet's removal and its addition back.
  plain("locks the signer list", kAddedBack | kTwoThieves, {2500}, {2500}, kLaptop, 0, 0,
        write_rules_locking({"signers"}));
  // After its removal: what the store logs without a replay. In the bound
  // "ci", the world with fewest picks takes a deletion before the removal
  // too, and a restore after both.
  const bool fewest = (w.focus & kPrevChain) != 0;
  plain("deletes", kBase | kPrevChain, fewest ? std::vector<std::int64_t>{1500, 6000} : std::vector<std::int64_t>{6000},
        three, kLaptop, 0, 0, deletion());
  plain("restores", kBase | kPrevChain, fewest ? std::vector<std::int64_t>{6000} : std::vector<std::int64_t>{}, {6000},
        kLaptop, 0, 0, restore());
  plain("opens the write rules", kBase, {1500}, {1500}, kLaptop, 0, 0, open_rules());
  plain("retitles", kCopies | kPrevChain, {6000}, {3999, 6000}, kThiefKey, kThiefKey, 0, retitle("thief 09"));
  removal(kThiefKey, kPhone, false, kBase | kCopies, {1500}, {1500}, kThiefKey);
  plain("adds 0a", kBase, {}, {6000}, kThiefKey, kThiefKey, kThiefKey2, add_signer(kThiefKey2));
  // Removals signed by two keys: the laptop's and the key it lists; and one
  // that names only an id no entry lists.
  menu.offer("03 and 09 remove the phone", kCopies, {}, three, kThiefKey, 0,
             [&ann](std::int64_t t, const auto&) {
               return Item{ann.entry(t, {by(kLaptop), by(kThiefKey)}, remove_signer(kPhone), removal_notes({kPhone}, {})),
                           "03 and 09 remove the phone", true};
             });
  menu.offer("03 removes an id no entry lists", kBase, {}, three, 0, 0, [&ann](std::int64_t t, const auto&) {
    return Item{ann.entry(t, {by(kLaptop)}, retitle("thief idle"), removal_notes({kStranger}, {})),
                "03 removes an id no entry lists", true};
  });
  menu.offer("Bob retitles", kBase, {3999}, {3999}, 0, 0, [&ann](std::int64_t t, const auto&) {
    return Item{ann.entry(t, {by(kBob)}, retitle("Bob was here"), {}, Ann::bob()), "Bob retitles", true};
  });

  // Listings of a key under an id that is not its hash, and what the
  // thief signs with that key in the id's name.
  malformed("re-keys the tablet to ee", kRekey | kAddedBack | kTwoThieves, {3000}, {1500, 3000, 6000}, 0,
            signers_rekeying(kTablet));
  forging("adds 09", kRekey | kAddedBack, {5000}, {3999, 5000}, forged(kRogue, kTablet), 0, kThiefKey,
          add_signer(kThiefKey));
  malformed("lists ee as 09", kRekey, {1500}, {1500, 3999}, kThiefKey,
            signers_op("$push", listed_as(kThiefKey, kRogue)));
  forging("retitles", kRekey, {3999}, {3999, 6000}, forged(kRogue, kThiefKey), kThiefKey, 0, retitle("thief ee"));
  malformed("re-keys the phone to ee", kRekey, {}, {3000}, 0, signers_rekeying(kPhone));
  forging("removes the tablet", kRekey, {}, {4500}, forged(kRogue, kPhone), 0, 0, remove_signer(kTablet),
          removal_notes({kTablet}, {}));

  // Signatures beside a genuine one: of a key a device may never have
  // listed (09, added by the thief; a stranger's), or one that fails.
  menu.offer("03 retitles with the phone's name forged beside its own", kRekey | kCopies, {6000}, {3999, 6000}, 0, 0,
             [&ann](std::int64_t t, const auto&) {
               return Item{ann.entry(t, {by(kLaptop), forged(kLaptop, kPhone)}, retitle("thief and phone")),
                           "03 retitles, the phone's name forged beside", true};
             });
  std::size_t laptop_removal = 0;
  while (!(h.removals & (1u << laptop_removal))) ++laptop_removal;
  // Of the laptop's removal (as in the bound "ci") and of the entry that
  // first added the tablet.
  for (const std::size_t i : {laptop_removal, h.tablet_added}) {
    const Item* original = &h.items[i];
    const bool removal_of_laptop = i == laptop_removal;
    const bool first_addition = i == h.tablet_added;
    const auto cosign = [&](const std::string& what, std::vector<Sig> more, std::uint8_t needs, bool alone) {
      const std::string label = what + " \"" + original->label + "\"";
      menu.offer_copy(label, kCopies, removal_of_laptop || (first_addition && needs != 0), needs,
                      [&ann, original, more, label, alone] {
                        return Item{alone ? ann.copy(original->entry, more) : ann.cosigned(original->entry, more),
                                    label, true, original};
                      });
    };
    cosign("09 co-signs", {by(kThiefKey)}, kThiefKey, false);
    cosign("09 alone signs a copy of", {by(kThiefKey)}, kThiefKey, true);
    cosign("a stranger's key co-signs", {by(kStranger)}, 0, false);
    cosign("a signature that fails beside", {forged(kLaptop, kTablet)}, 0, false);
    // The removed signer's own, on the entry that removes it.
    if (removal_of_laptop) cosign("03 alone signs a copy of", {by(kLaptop)}, 0, true);
  }
  // Copies the laptop's thief signs again of Ann's entries it saw; its own
  // signed again are the entries themselves.
  for (const Item& item : h.items) {
    if (item.thief || std::find(seen.begin(), seen.end(), &item.entry) == seen.end()) continue;
    if (item.entry.signatures->front().signer_id == signer_id(kLaptop)) continue;
    const Item* original = &item;
    menu.offer_copy(
        "03 re-signs \"" + item.label + "\"", kBase, item.label == "phone adds tablet", 0, [&ann, original] {
          return Item{ann.copy(original->entry, {by(kLaptop)}), "copy of " + original->label, true, original};
        });
  }

  // The tablet's thief, with the laptop's.
  if (w.tablet_stolen) {
    plain("adds 0b", kTwoThieves, {1500}, {1500, 3999}, kTablet, 0, kTabletThiefKey, add_signer(kTabletThiefKey));
    removal(kTablet, kPhone, true, kTwoThieves, {3999}, three);
    removal(kTablet, kTablet, true, kTwoThieves, {}, {4050});
    plain("adds the laptop back", kTwoThieves, {4050}, {4050, 6000}, kTablet, 0, 0, add_signer(kLaptop));
    plain("locks the signer list", kTwoThieves, {}, {4050}, kTablet, 0, 0, write_rules_locking({"signers"}));
    plain("retitles", kTwoThieves, {3999}, {3999, 6000}, kTabletThiefKey, kTabletThiefKey, 0, retitle("thief 0b"));
    // Both thieves sign one removal.
    menu.offer("02 and 03 remove the phone", kTwoThieves, {}, three, 0, 0, [&ann](std::int64_t t, const auto&) {
      return Item{ann.entry(t, {by(kTablet), by(kLaptop)}, remove_signer(kPhone), removal_notes({kPhone}, {})),
                  "02 and 03 remove the phone", true};
    });
  }
  return menu.take();
}

}  // namespace velk::dashboard::testing::search
