// Histories for judging the identity rule by what it must guarantee, not by a
// replay that shares its code. Ann's devices hold keys as a core makes them
// and sign as a core signs. Her honest devices write a script of additions and
// removals (a device's own take-off among them); the laptop is stolen after
// its thief saw a prefix of that script. The thief writes picks from an
// alphabet (removals of another device or of itself, each keeping part of what
// it saw; adding a key of its own; retitles; deletions; restores carrying a
// signer; removals signed by two keys: the laptop's and its own, or those of
// another stolen device removed before; a removal naming only an id no entry
// lists; a key of its own listed and later removed, or only named, by a
// removal; entries that take signers off without naming anyone removed: a
// $set of the list without the phone and the tablet, a $pull of the tablet
// by key, by the laptop alone or beside the old device; a copy of one of Ann's
// entries signed by a key it holds), at any
// time, after any `prev`, each withheld or shown to the device that writes one
// of the later removals before it writes it (a copy withheld from all, and
// some devices hold the copy without Ann's own signature of it). Each honest
// removal keeps exactly the removed signer's entries that count on the device
// that writes it, as the device computes them from what it holds. A script
// step that would not count where its device writes it is not written, nor any
// after it: the case is cut short there, and checked for what holds without
// them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core_signed_edits.h"
#include "identity_log_fixture.h"
#include "identity_rule_search.h"

namespace velk::dashboard::testing::search::guarantees {

// Ann's devices and the other keys, by their index in keys().
enum Who : std::size_t { kPhoneK, kTabletK, kLaptopK, kOldK, kNewK, kThiefsK, kStrangerK, kWhoCount };

inline const std::vector<Keys>& keys() {
  static const std::vector<Keys> all{Keys(1), Keys(2), Keys(3), Keys(5), Keys(4), Keys(9), Keys(12)};
  return all;
}
inline const char* who_name(std::size_t k) {
  static const char* names[] = {"phone", "tablet", "laptop", "old", "new", "09", "stranger"};
  return names[k];
}

inline cbor::Value push_key(std::size_t k) { return signers_op("$push", keys()[k].listing()); }
inline cbor::Value pull_key(std::size_t k) {
  return signers_op("$pull", cbor::Value::map({{text("signerId"), cbor::Value::bytes(keys()[k].id())}}));
}
inline cbor::Value pull_by_pubkey(std::size_t k) {
  return signers_op("$pull", cbor::Value::map({{text("pubkey"), cbor::Value::bytes(keys()[k].pub())}}));
}
inline cbor::Value set_list(const std::vector<std::size_t>& ks) {
  cbor::Array list;
  for (const std::size_t k : ks) list.push_back(keys()[k].listing());
  return signers_op("$set", cbor::Value::array(std::move(list)));
}

// Ann's identity with `genesis` as its first signers, made as IdentityLog
// makes it (so that a store set up with those listings has the same root).
class RealAnn {
 public:
  explicit RealAnn(const std::vector<std::size_t>& genesis_signers) {
    for (const std::size_t k : genesis_signers) listings_.push_back(keys()[k].listing());
    genesis_ = ann_genesis(listings_);
    root_ = genesis_.hash;
    uid_ = Bytes(root_.bytes().begin(), root_.bytes().end());
  }

  const Bytes& uid() const { return uid_; }
  const document::Hash& root() const { return root_; }
  const document::LogEntry& genesis() const { return genesis_; }
  const std::vector<cbor::Value>& listings() const { return listings_; }

  // The claim a core signs for an edit of Ann's identity at `time`.
  Bytes claim(std::int64_t time) const { return document::signing_payload(document::Intent::edit(root_, time)).value(); }

  document::Signature signature(std::size_t k, const document::Hash& hash, std::int64_t time) const {
    const Bytes claimed = claim(time);
    Bytes sign(64);
    velk_sign_document(keys()[k].key, hash.bytes().data(), 32, claimed.data(), claimed.size(), sign.data());
    return document::Signature{uid_, "ed25519", std::move(sign), keys()[k].id(), claimed};
  }

  document::LogEntry entry(std::int64_t time, std::size_t signer, cbor::Value update,
                           std::vector<std::pair<std::string, cbor::Value>> notes, const document::Hash& prev) const {
    document::Document envelope;
    envelope.set("root", cbor::Value::bytes(uid_));
    envelope.set("prev", cbor::Value::bytes(Bytes(prev.bytes().begin(), prev.bytes().end())));
    envelope.set("uid", cbor::Value::bytes(uid_));
    envelope.set("time", cbor::Value::integer(time));
    envelope.set("_type", text("identity"));
    envelope.set("update", std::move(update));
    for (auto& [key, value] : notes) envelope.set(key, std::move(value));
    const Bytes data = envelope.hashable_bytes().value();
    const document::Hash hash = document::sha256_digest(data);
    return document::LogEntry{hash, prev, root_, std::string("identity"), time, 0, data,
                              std::vector<document::Signature>{signature(signer, hash, time)}};
  }

 private:
  std::vector<cbor::Value> listings_;
  document::Hash root_;
  Bytes uid_;
  document::LogEntry genesis_;
};

// The notes of a removal of `removed` keeping `kept`.
inline std::vector<std::pair<std::string, cbor::Value>> notes_of(std::size_t removed,
                                                                 const std::vector<document::Hash>& kept) {
  cbor::Array hashes;
  for (const auto& h : kept) hashes.push_back(cbor::Value::bytes(Bytes(h.bytes().begin(), h.bytes().end())));
  return {{kRemovedSigners, cbor::Value::array({cbor::Value::bytes(keys()[removed].id())})},
          {kKeptEntries, cbor::Value::array(std::move(hashes))}};
}

// The log a device keeps of `entries` (one signature per signer) in merge order.
inline std::vector<document::LogEntry> log_of(const RealAnn& ann, const std::vector<const document::LogEntry*>& entries) {
  std::map<document::Hash, document::LogEntry> by_hash;
  for (const document::LogEntry* e : entries) {
    auto [it, fresh] = by_hash.try_emplace(e->hash, *e);
    if (fresh) continue;
    for (const auto& s : *e->signatures) {
      auto& held = *it->second.signatures;
      if (std::none_of(held.begin(), held.end(), [&](const auto& h) { return h.signer_id == s.signer_id; }))
        held.push_back(s);
    }
  }
  std::vector<document::LogEntry> log{ann.genesis()};
  for (auto& [hash, e] : by_hash) log.push_back(std::move(e));
  std::sort(log.begin(), log.end(), document::merge_order_less);
  return log;
}

// One step of Ann's honest script.
struct Step {
  std::int64_t time;
  std::size_t writer;
  enum Kind { Add, Remove, Retitle } kind;
  std::size_t subject = 0;  // the key added or removed
};

struct Script {
  const char* name;
  std::vector<std::size_t> genesis;
  std::vector<Step> steps;
  std::size_t thief_saw;  // the steps the laptop's thief saw before the theft
  bool fresh = false;     // of the shapes the bound "ci" takes thinly

  // Whether the old device is removed by an honest step: then its thief
  // signs beside the laptop's.
  bool old_removed() const {
    return std::any_of(steps.begin(), steps.end(),
                       [](const Step& s) { return s.kind == Step::Remove && s.subject == kOldK; });
  }
};

// The scripts: each ends with the tablet removing the laptop (4000) and
// adding a new device (5000). The tablet is listed before the laptop in
// each: of two signers that remove each other the one listed longer stays,
// so a thief listed longer than the remover may undo its removal by
// removing the remover first.
inline std::vector<Script> scripts(bool all) {
  using S = Step;
  const Step laptop_retitles{1100, kLaptopK, S::Retitle};
  const std::vector<Step> end{{4000, kTabletK, S::Remove, kLaptopK}, {5000, kTabletK, S::Add, kNewK}};
  const auto with_end = [&](std::vector<Step> steps) {
    steps.insert(steps.end(), end.begin(), end.end());
    return steps;
  };
  std::vector<Script> out{
      {"phone adds tablet and laptop",
       {kPhoneK},
       with_end({{900, kPhoneK, S::Add, kTabletK}, {1000, kPhoneK, S::Add, kLaptopK}, laptop_retitles}),
       3},
      {"tablet removed and added back, thief missed the add-back",
       {kPhoneK},
       with_end({{900, kPhoneK, S::Add, kTabletK},
                 {1000, kPhoneK, S::Add, kLaptopK},
                 laptop_retitles,
                 {2000, kPhoneK, S::Remove, kTabletK},
                 {3000, kPhoneK, S::Add, kTabletK}}),
       4},
      {"genesis of phone and tablet, tablet removed and added back, thief missed the add-back",
       {kPhoneK, kTabletK},
       with_end({{1000, kTabletK, S::Add, kLaptopK},
                 laptop_retitles,
                 {2000, kPhoneK, S::Remove, kTabletK},
                 {3000, kPhoneK, S::Add, kTabletK}}),
       3},
      {"an old device removed first",
       {kPhoneK},
       with_end({{500, kPhoneK, S::Add, kOldK},
                 {900, kPhoneK, S::Add, kTabletK},
                 {1000, kPhoneK, S::Add, kLaptopK},
                 laptop_retitles,
                 {2000, kPhoneK, S::Remove, kOldK}}),
       4},
  };
  if (all) {
    Script saw_all = out[1];
    saw_all.name = "tablet removed and added back, thief saw it";
    saw_all.thief_saw = 5;
    Script before = out[1];
    before.name = "tablet removed and added back, stolen before";
    before.thief_saw = 3;
    Script two = out[2];
    two.name = "genesis of phone and tablet, stolen before the tablet's removal";
    two.thief_saw = 2;
    Script old = out[3];
    old.name = "an old device removed first, thief saw it";
    old.thief_saw = 5;
    out.insert(out.end(), {saw_all, before, two, old});
  }
  // Listed again by a junior device, and a chain of such listings: the
  // laptop, listed before the tablet, removed by the phone and listed again
  // by the tablet, is never senior to the tablet again, so the tablet's
  // removal of it stands against the thief's removal of the tablet.
  out.push_back({"laptop listed first, removed, listed again by the tablet",
                 {kPhoneK},
                 with_end({{900, kPhoneK, S::Add, kLaptopK},
                           {1000, kPhoneK, S::Add, kTabletK},
                           laptop_retitles,
                           {2000, kPhoneK, S::Remove, kLaptopK},
                           {3000, kTabletK, S::Add, kLaptopK}}),
                 5,
                 true});
  out.push_back({"phone lists the tablet again, the tablet lists the laptop again",
                 {kPhoneK},
                 with_end({{900, kPhoneK, S::Add, kLaptopK},
                           {1000, kPhoneK, S::Add, kTabletK},
                           laptop_retitles,
                           {2000, kPhoneK, S::Remove, kLaptopK},
                           {2100, kPhoneK, S::Remove, kTabletK},
                           {2900, kPhoneK, S::Add, kTabletK},
                           {3000, kTabletK, S::Add, kLaptopK}}),
                 7,
                 true});
  // The laptop's remover was listed after it; the old device, stolen too,
  // is removed by the tablet first. A key the laptop lists before its
  // removal stands nowhere, beside the old device's signature too.
  out.push_back({"old removed by the tablet, the laptop by a device listed after it",
                 {kPhoneK},
                 {{900, kPhoneK, S::Add, kTabletK},
                  {950, kPhoneK, S::Add, kOldK},
                  {1000, kPhoneK, S::Add, kLaptopK},
                  {1050, kPhoneK, S::Add, kNewK},
                  laptop_retitles,
                  {2000, kTabletK, S::Remove, kOldK},
                  {4000, kNewK, S::Remove, kLaptopK}},
                 5,
                 true});
  // A device's own take-off: the device listed again after it is junior to
  // the laptop, whose thief may then remove it by right until its removal
  // of the laptop; and the phone leaving the list to the devices it listed.
  out.push_back({"the tablet takes itself off and the phone lists it again",
                 {kPhoneK},
                 with_end({{900, kPhoneK, S::Add, kTabletK},
                           {1000, kPhoneK, S::Add, kLaptopK},
                           laptop_retitles,
                           {2000, kTabletK, S::Remove, kTabletK},
                           {3000, kPhoneK, S::Add, kTabletK}}),
                 4,
                 true});
  out.push_back({"the phone takes itself off",
                 {kPhoneK},
                 with_end({{900, kPhoneK, S::Add, kTabletK},
                           {1000, kPhoneK, S::Add, kLaptopK},
                           laptop_retitles,
                           {2000, kPhoneK, S::Remove, kPhoneK}}),
                 3,
                 true});
  return out;
}

// The letters of the thief's alphabet.
enum class Letter {
  RemovesPhone,
  RemovesTablet,
  TakesItselfOff,
  AddsOwnKey,
  Retitles,
  Deletes,
  RestoresAddingOwnKey,
  OwnKeyRemovesTablet,
  OwnKeyRetitles,
  RemovesTabletWithOwnKey,     // signed by 03 and 09
  RemovesNobody,               // names only the stranger's id
  OldRemovesTabletWithOwnKey,  // signed by the old device and 09
  OldRemovesTabletWithLaptop,  // signed by the old device and 03
  // Two entries: 03 lists 09, and 100 later removes it, pulling it or
  // only naming it.
  ListsAndRemovesOwnKey,
  ListsAndNamesOwnKey,
  // Signers taken off with no removal note.
  SetsListWithoutPhoneAndTablet,
  PullsTabletByKey,
  OldSetsListWithoutPhoneAndTablet,  // these three signed by the old device and 03
  OldPullsTabletByKey,
  Copy,                        // a copy of one of Ann's steps, signed by a thief's key alone
};
inline constexpr int kLetters = static_cast<int>(Letter::Copy);

inline const char* letter_name(Letter l) {
  switch (l) {
    case Letter::RemovesPhone: return "03 removes the phone";
    case Letter::RemovesTablet: return "03 removes the tablet";
    case Letter::TakesItselfOff: return "03 takes itself off";
    case Letter::AddsOwnKey: return "03 adds 09";
    case Letter::Retitles: return "03 retitles";
    case Letter::Deletes: return "03 deletes";
    case Letter::RestoresAddingOwnKey: return "03 restores, pushing 09 beside";
    case Letter::OwnKeyRemovesTablet: return "09 removes the tablet";
    case Letter::OwnKeyRetitles: return "09 retitles";
    case Letter::RemovesTabletWithOwnKey: return "03 and 09 remove the tablet";
    case Letter::RemovesNobody: return "03 removes an id no entry lists";
    case Letter::OldRemovesTabletWithOwnKey: return "old and 09 remove the tablet";
    case Letter::OldRemovesTabletWithLaptop: return "old and 03 remove the tablet";
    case Letter::ListsAndRemovesOwnKey: return "03 adds 09 and removes it";
    case Letter::ListsAndNamesOwnKey: return "03 adds 09 and names it removed";
    case Letter::SetsListWithoutPhoneAndTablet: return "03 sets the list to itself alone";
    case Letter::PullsTabletByKey: return "03 pulls the tablet by key";
    case Letter::OldSetsListWithoutPhoneAndTablet: return "old and 03 set the list to themselves";
    case Letter::OldPullsTabletByKey: return "old and 03 pull the tablet by key";
    case Letter::Copy: return "copy";
  }
  return "?";
}

inline bool removes(Letter l) {
  return l == Letter::RemovesPhone || l == Letter::RemovesTablet || l == Letter::TakesItselfOff ||
         l == Letter::OwnKeyRemovesTablet || l == Letter::RemovesTabletWithOwnKey ||
         l == Letter::OldRemovesTabletWithOwnKey || l == Letter::OldRemovesTabletWithLaptop;
}
// Signed by the laptop's key, alone or first.
inline bool by_own_key(Letter l) { return l == Letter::OwnKeyRemovesTablet || l == Letter::OwnKeyRetitles; }
// Signed by the old device and 03.
inline bool by_old_and_laptop(Letter l) {
  return l == Letter::OldRemovesTabletWithLaptop || l == Letter::OldSetsListWithoutPhoneAndTablet ||
         l == Letter::OldPullsTabletByKey;
}
inline bool by_old(Letter l) { return l == Letter::OldRemovesTabletWithOwnKey || by_old_and_laptop(l); }
// Takes signers off, naming no one removed.
inline bool changes_signers_unnamed(Letter l) {
  return l == Letter::SetsListWithoutPhoneAndTablet || l == Letter::PullsTabletByKey ||
         l == Letter::OldSetsListWithoutPhoneAndTablet || l == Letter::OldPullsTabletByKey;
}
// Signed by 09 beside another key, or alone.
inline bool needs_own_key(Letter l) {
  return by_own_key(l) || l == Letter::RemovesTabletWithOwnKey || l == Letter::OldRemovesTabletWithOwnKey;
}
// Writes a listing of 09 (before its removal, for the two-entry letters).
inline bool lists_own_key(Letter l) {
  return l == Letter::AddsOwnKey || l == Letter::RestoresAddingOwnKey || l == Letter::ListsAndRemovesOwnKey ||
         l == Letter::ListsAndNamesOwnKey;
}
inline constexpr std::int64_t kOwnKeyListedBefore = 100;

// One pick of the thief's.
struct Pick {
  Letter letter;
  std::int64_t time;
  int prev;           // -1: the genesis; 0: the last step it saw; 1: its previous pick
  unsigned keep = 0;  // of a removal: bit 0 the laptop's own step it saw, bit i+1 its pick i
  unsigned shown = 0;  // bit j: shown before the j-th of the removals written after the theft
  std::size_t step = 0;  // of a copy: the script's step it copies
  std::size_t key = 0;   // of a copy: the key that signs it

  std::string text() const {
    if (letter == Letter::Copy) {
      return std::string(who_name(key)) + " alone signs a copy of step " + std::to_string(step) + " @" +
             std::to_string(time) + " (withheld)";
    }
    std::string out = std::string(letter_name(letter)) + " @" + std::to_string(time);
    if (letter == Letter::ListsAndRemovesOwnKey || letter == Letter::ListsAndNamesOwnKey) {
      out += " (added @" + std::to_string(time - kOwnKeyListedBefore) + ")";
    }
    if (removes(letter)) out += " keep#" + std::to_string(keep);
    if (prev != 0) out += prev < 0 ? " prev=genesis" : " prev=its previous pick";
    out += shown == 0 ? " (withheld)" : " (shown#" + std::to_string(shown) + ")";
    return out;
  }
};

// An entry of a built history.
struct Written {
  document::LogEntry entry;
  std::string label;
  bool thief = false;
  std::size_t signer = 0;
  std::set<std::size_t> holders;  // honest writers (keys) that held it when they wrote a later step
  bool removes_another = false;   // a thief's removal of a signer other than its own
  std::optional<std::size_t> copy_of;  // of a thief's copy: the index in `entries` of Ann's entry
  std::size_t pick = 0;           // of a thief's entry: the pick that wrote it
  bool lists_own_key = false;     // a thief's entry listing 09
};

// A case built from a script and the thief's picks: every entry, what each
// honest removal kept, what each honest step's writer held.
struct History {
  const Script* script = nullptr;
  std::vector<Written> entries;  // honest steps and thief picks, as written
  std::vector<std::size_t> honest, thief;
  std::map<std::size_t, std::vector<document::Hash>> kept_by;  // what the honest removals of a key keep
  std::optional<document::Hash> laptop_step;  // the laptop's own step the thief saw
  bool kept_a_signer_change = false;         // an honest removal keeps a thief's entry that changes the signers
  std::string cut_short;                     // why the script is cut short, if it is

  std::vector<const document::LogEntry*> all() const {
    std::vector<const document::LogEntry*> out;
    for (const auto& w : entries) out.push_back(&w.entry);
    return out;
  }
  // The honest entries and what `holder` was shown.
  std::vector<const document::LogEntry*> held_by(std::size_t holder) const {
    std::vector<const document::LogEntry*> out;
    for (const auto& w : entries) {
      if (!w.thief || w.holders.contains(holder)) out.push_back(&w.entry);
    }
    return out;
  }
  std::string text() const {
    std::string out = std::string("[") + script->name + "]";
    for (const auto& w : entries) {
      out += "\n    " + w.label + (w.thief ? "" : " (honest)") + " " + w.entry.hash.hex().substr(0, 8);
    }
    if (!cut_short.empty()) out += "\n    cut short: " + cut_short;
    return out;
  }
};

// What the thief's pick (the `index`-th) writes, given what it saw and the
// entries of its earlier picks.
inline std::vector<Written> thief_entries(const RealAnn& ann, const Pick& pick, std::size_t index,
                                          const document::Hash& last_seen,
                                          const std::optional<document::Hash>& laptop_step,
                                          const std::vector<Written>& picks) {
  document::Hash prev =
      pick.prev < 0 ? ann.root() : pick.prev > 0 && !picks.empty() ? picks.back().entry.hash : last_seen;
  std::vector<document::Hash> kept;
  if (pick.keep & 1u && laptop_step) kept.push_back(*laptop_step);
  for (const Written& earlier : picks) {
    if (pick.keep & (2u << earlier.pick)) kept.push_back(earlier.entry.hash);
  }
  std::vector<Written> out;
  if (pick.letter == Letter::ListsAndRemovesOwnKey || pick.letter == Letter::ListsAndNamesOwnKey) {
    const std::int64_t at = pick.time - kOwnKeyListedBefore;
    out.push_back({ann.entry(at, kLaptopK, push_key(kThiefsK), {}, prev), "03 adds 09 @" + std::to_string(at) +
                   (pick.shown == 0 ? " (withheld)" : " (shown#" + std::to_string(pick.shown) + ")"),
                   true, kLaptopK, {}, false, std::nullopt, index, true});
    prev = out.back().entry.hash;
  }
  const std::size_t signer = by_own_key(pick.letter) ? kThiefsK : by_old(pick.letter) ? kOldK : kLaptopK;
  cbor::Value update = retitle("thief");
  std::vector<std::pair<std::string, cbor::Value>> notes;
  switch (pick.letter) {
    case Letter::RemovesPhone: update = pull_key(kPhoneK), notes = notes_of(kPhoneK, kept); break;
    case Letter::RemovesTablet:
    case Letter::OwnKeyRemovesTablet:
    case Letter::RemovesTabletWithOwnKey:
    case Letter::OldRemovesTabletWithOwnKey:
    case Letter::OldRemovesTabletWithLaptop: update = pull_key(kTabletK), notes = notes_of(kTabletK, kept); break;
    case Letter::RemovesNobody: update = retitle("thief idle"), notes = notes_of(kStrangerK, {}); break;
    case Letter::ListsAndRemovesOwnKey: update = pull_key(kThiefsK), notes = notes_of(kThiefsK, {}); break;
    case Letter::ListsAndNamesOwnKey: update = retitle("thief idle"), notes = notes_of(kThiefsK, {}); break;
    case Letter::SetsListWithoutPhoneAndTablet: update = set_list({kLaptopK}); break;
    case Letter::OldSetsListWithoutPhoneAndTablet: update = set_list({kOldK, kLaptopK}); break;
    case Letter::PullsTabletByKey:
    case Letter::OldPullsTabletByKey: update = pull_by_pubkey(kTabletK); break;
    case Letter::Copy: break;
    case Letter::TakesItselfOff: update = pull_key(kLaptopK), notes = notes_of(kLaptopK, kept); break;
    case Letter::AddsOwnKey: update = push_key(kThiefsK); break;
    case Letter::Retitles: break;
    case Letter::OwnKeyRetitles: update = retitle("thief 09"); break;
    case Letter::Deletes: update = deletion(); break;
    case Letter::RestoresAddingOwnKey:
      update = cbor::Value::map({{text("$restore"), cbor::Value::boolean(true)},
                                 {text("$push"), cbor::Value::map({{text("signers"), keys()[kThiefsK].listing()}})}});
      break;
  }
  const bool removes_another = removes(pick.letter) && pick.letter != Letter::TakesItselfOff;
  out.push_back({ann.entry(pick.time, signer, std::move(update), std::move(notes), prev), pick.text(), true, signer,
                 {}, removes_another, std::nullopt, index,
                 pick.letter == Letter::AddsOwnKey || pick.letter == Letter::RestoresAddingOwnKey});
  Written& written = out.back();
  if (pick.letter == Letter::RemovesTabletWithOwnKey || pick.letter == Letter::OldRemovesTabletWithOwnKey) {
    written.entry.signatures->push_back(ann.signature(kThiefsK, written.entry.hash, pick.time));
  }
  if (by_old_and_laptop(pick.letter)) {
    written.entry.signatures->push_back(ann.signature(kLaptopK, written.entry.hash, pick.time));
  }
  return out;
}

// Builds the case; `evaluator` replays as a device does. `prefix`, when
// given, is the same script's case with no picks, whose steps before the
// theft are taken as written.
inline History build(const RealAnn& ann, const Script& script, const std::vector<Pick>& picks,
                     const Evaluator& evaluator, const History* prefix = nullptr) {
  History h;
  h.script = &script;
  // The honest removals after the theft, by step index: their order gives
  // the bits of Pick::shown.
  std::vector<std::size_t> later_removals;
  for (std::size_t s = script.thief_saw; s < script.steps.size(); ++s) {
    if (script.steps[s].kind == Step::Remove) later_removals.push_back(s);
  }
  // The thief's entries, written once it saw its prefix.
  std::vector<Written> thief;
  std::vector<Written> honest;
  honest.reserve(script.steps.size());
  // Honest entries need the thief's last seen hash first: write the seen
  // prefix, then the picks, then the rest with what each writer held.
  std::optional<document::Hash> laptop_step;
  const auto write_step = [&](std::size_t s) -> bool {
    const Step& step = script.steps[s];
    const document::Hash prev = honest.empty() ? ann.root() : honest.back().entry.hash;
    // What the writer holds: every honest step before, and the thief's
    // entries shown to it before one of its removals up to this step.
    std::set<std::size_t> shown_bits;
    for (std::size_t j = 0; j < later_removals.size(); ++j) {
      if (later_removals[j] <= s && script.steps[later_removals[j]].writer == step.writer) shown_bits.insert(j);
    }
    std::vector<const document::LogEntry*> view;
    for (const auto& w : honest) view.push_back(&w.entry);
    for (std::size_t t = 0; t < thief.size(); ++t) {
      for (const std::size_t j : shown_bits) {
        if (picks[thief[t].pick].shown & (1u << j)) {
          view.push_back(&thief[t].entry);
          thief[t].holders.insert(step.writer);
          break;
        }
      }
    }
    const auto before = log_of(ann, view);
    std::set<document::Hash> passed;
    const Outcome there = evaluator.replay(before, &passed);
    const auto listed = [&](std::size_t k) {
      const auto it = there.signers.find(keys()[k].id());
      return it != there.signers.end() && it->second.current;
    };
    if (there.deleted || !listed(step.writer)) {
      h.cut_short = std::string(who_name(step.writer)) + " is no signer where it writes";
      return false;
    }
    cbor::Value update = retitle("Ann's laptop");
    std::vector<std::pair<std::string, cbor::Value>> notes;
    std::string label;
    std::vector<document::Hash> removal_kept;
    if (step.kind == Step::Add) {
      if (listed(step.subject)) {
        h.cut_short = std::string(who_name(step.subject)) + " is listed already where it is added";
        return false;
      }
      update = push_key(step.subject);
      label = std::string(who_name(step.writer)) + " adds " + who_name(step.subject);
    } else if (step.kind == Step::Remove) {
      if (!listed(step.subject)) {
        h.cut_short = std::string(who_name(step.subject)) + " is not listed where it is removed";
        return false;
      }
      // Keeps the removed signer's entries that count where it is written.
      std::vector<document::Hash> kept;
      for (const auto& e : before) {
        if (passed.contains(e.hash) || !e.signatures) continue;
        for (const auto& sig : *e.signatures) {
          if (sig.signer_id == keys()[step.subject].id()) {
            kept.push_back(e.hash);
            break;
          }
        }
      }
      removal_kept = kept;
      update = pull_key(step.subject);
      notes = notes_of(step.subject, kept);
      label = std::string(who_name(step.writer)) + " removes " + who_name(step.subject) + " keeping " +
              std::to_string(kept.size());
    } else {
      label = std::string(who_name(step.writer)) + " retitles";
    }
    Written w{ann.entry(step.time, step.writer, std::move(update), std::move(notes), prev),
              label + " @" + std::to_string(step.time), false, step.writer, {}, false, std::nullopt};
    // It must count where it is written, or its device would not write it.
    view.push_back(&w.entry);
    if (evaluator.passed_over(log_of(ann, view)).contains(w.entry.hash)) {
      h.cut_short = label + " would not count where it is written";
      return false;
    }
    if (step.kind == Step::Retitle && step.writer == kLaptopK) laptop_step = w.entry.hash;
    if (step.kind == Step::Remove) {
      for (std::size_t t = 0; t < thief.size(); ++t) {
        if (std::find(removal_kept.begin(), removal_kept.end(), thief[t].entry.hash) == removal_kept.end()) continue;
        const Letter l = picks[thief[t].pick].letter;
        if (removes(l) || lists_own_key(l) || changes_signers_unnamed(l)) h.kept_a_signer_change = true;
      }
      h.kept_by[step.subject].insert(h.kept_by[step.subject].end(), removal_kept.begin(), removal_kept.end());
    }
    honest.push_back(std::move(w));
    return true;
  };
  if (prefix != nullptr) {
    for (std::size_t s = 0; s < script.thief_saw; ++s) honest.push_back(prefix->entries[s]);
    laptop_step = prefix->laptop_step;
    h.kept_by = prefix->kept_by;
  }
  for (std::size_t s = prefix != nullptr ? script.thief_saw : 0; s < script.thief_saw; ++s) {
    if (!write_step(s)) return h;
  }
  const document::Hash last_seen = honest.empty() ? ann.root() : honest.back().entry.hash;
  // Copies come last among the picks: they copy steps written after them.
  for (std::size_t p = 0; p < picks.size(); ++p) {
    if (picks[p].letter == Letter::Copy) continue;
    for (Written& w : thief_entries(ann, picks[p], p, last_seen, laptop_step, thief)) thief.push_back(std::move(w));
  }
  for (std::size_t s = script.thief_saw; s < script.steps.size(); ++s) {
    if (!write_step(s)) break;
  }
  for (std::size_t p = 0; p < picks.size(); ++p) {
    const Pick& pick = picks[p];
    // A copy of a step the cut left unwritten is no entry.
    if (pick.letter != Letter::Copy || pick.step >= honest.size()) continue;
    document::LogEntry copy = honest[pick.step].entry;
    copy.signatures = std::vector<document::Signature>{ann.signature(pick.key, copy.hash, copy.time)};
    // Honest steps come first in `entries`.
    Written w{std::move(copy), pick.text(), true, pick.key, {}, false, pick.step, p};
    thief.push_back(std::move(w));
  }
  h.laptop_step = laptop_step;
  for (auto& w : honest) {
    h.honest.push_back(h.entries.size());
    h.entries.push_back(std::move(w));
  }
  for (auto& w : thief) {
    h.thief.push_back(h.entries.size());
    h.entries.push_back(std::move(w));
  }
  return h;
}

}  // namespace velk::dashboard::testing::search::guarantees
