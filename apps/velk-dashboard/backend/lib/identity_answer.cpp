#include "identity_answer.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "identity_history_replay.h"
#include "identity_log_entry.h"
#include "identity_read_log.h"

namespace velk::dashboard::identity_rule {

namespace {

using document::Hash;
using document::LogEntry;

MergeKey merge_key(const std::vector<ReadEntry>& entries, std::size_t at) {
  if (at == 0) return MergeKey{};
  return MergeKey{static_cast<std::uint64_t>(entries[at].time), entries[at].hash};
}

// What `replayed` tells of where each signer was listed.
ReplayRecord record_of(const std::vector<ReadEntry>& entries, const ReplayedHistory& replayed) {
  ReplayRecord out;
  for (const auto& [id, changes] : replayed.listing) {
    auto& kept = out.listing[id];
    for (const ListingChange& change : changes) kept.push_back({merge_key(entries, change.at), change.listed});
  }
  return out;
}

// The last change of `signer`'s listing before the entry at `at` in
// `history`; none when it was not listed before it.
const ListingChange* last_change_before(const ReplayedHistory& history, const Bytes& signer, std::size_t at) {
  const auto changes = history.listing.find(signer);
  if (changes == history.listing.end()) return nullptr;
  const ListingChange* last = nullptr;
  for (const ListingChange& change : changes->second) {
    if (change.at >= at) break;
    last = &change;
  }
  return last;
}

// Whether the listing of `signer` in force just before the removal at `at`
// rests on an entry that removal would pass over: each signature that
// counts on that entry is passed over by it, with no removal of its signer
// that counts in `history` keeping the entry, or its signer's own listing
// rests on an entry it passes over so. A signature that counts for nothing
// there (its signer not listed just before it, or passed over by another
// removal that counts) keeps nothing listed: the signer's own on a copy, or
// a removed device's. Standing, that removal would unlist its own signer, so
// it never counts as one (it may count as a plain change): else no set of
// removals would hold beside it, and the settling could not be made again
// beside its answer.
bool unlists_its_signer(const std::vector<ReadEntry>& entries, const ReplayedHistory& history, const Bytes& signer,
                        std::size_t at) {
  Removals counting;
  for (std::size_t r = 1; r < entries.size(); ++r) {
    if (r != at && history.counts[r] && entries[r].removes) counting.insert(r);
  }
  Removals with_it = counting;
  with_it.insert(at);
  // Whether the listing of `listed` in force just before `before` rests on
  // such an entry; listings are met in decreasing order, each once.
  std::map<std::pair<Bytes, std::size_t>, bool> found;
  const std::function<bool(const Bytes&, std::size_t)> unlisted = [&](const Bytes& listed, std::size_t before) {
    const ListingChange* change = last_change_before(history, listed, before);
    if (change == nullptr || !change->listed || change->at == 0) return false;
    const std::size_t by = change->at;
    const auto key = std::make_pair(listed, by);
    if (const auto known = found.find(key); known != found.end()) return known->second;
    bool any = false, all = true;
    for (const Bytes& lister : entries[by].signers) {
      const ListingChange* listed_before = last_change_before(history, lister, by);
      if (listed_before == nullptr || !listed_before->listed || passed_over_by(entries, counting, {}, lister, by)) {
        continue;
      }
      any = true;
      all = all && ((passed_over_by(entries, {at}, {}, lister, by) && passed_over_by(entries, with_it, {}, lister, by)) ||
                    unlisted(lister, by));
    }
    return found[key] = any && all;
  };
  return unlisted(signer, at);
}

// Whether what `trial`'s walk found up to the removal at `at` rules it out
// as one: it does not count, no signer it does not remove stands on it, or
// a signer it removes, or none, is listed after it. The walk goes forward,
// so this holds in every trial that reads its removals alike up to it
// (trial_reading_up_to).
bool fails_at_its_place(const std::vector<ReadEntry>& entries, const ReplayedHistory& trial, std::size_t at) {
  const auto found = trial.probes.find(at);
  if (found == trial.probes.end() || !found->second.counts) return true;
  const ReplayedHistory::Probe& probe = found->second;
  const std::set<Bytes>& removes = *entries[at].removes;
  return std::all_of(probe.standing.begin(), probe.standing.end(),
                     [&](const Bytes& signer) { return removes.contains(signer); }) ||
         probe.listed_after.empty() ||
         std::any_of(removes.begin(), removes.end(), [&](const Bytes& signer) { return probe.listed_after.contains(signer); });
}

// Whether the removal at `at` stands as one in `trial`: it counts, by a
// signer it does not remove and whose listing it leaves, with none of the
// signers it removes listed after it and another signer left.
bool stands_as_removal(const std::vector<ReadEntry>& entries, const ReplayedHistory& trial, std::size_t at) {
  if (fails_at_its_place(entries, trial, at)) return false;
  const ReplayedHistory::Probe& probe = trial.probes.at(at);
  const std::set<Bytes>& removes = *entries[at].removes;
  return std::any_of(probe.standing.begin(), probe.standing.end(), [&](const Bytes& signer) {
    return !removes.contains(signer) && !unlists_its_signer(entries, trial, signer, at);
  });
}

// Whether `signer`'s listing was ended, before the entry at `at`, by a
// removal of `standing`.
bool taken_off_by(const ReplayedHistory& history, const Removals& standing, const Bytes& signer, std::size_t at) {
  const ListingChange* last = last_change_before(history, signer, at);
  return last != nullptr && !last->listed && standing.contains(last->at);
}

// Where a removal ranks: by the seniority of the signers it is signed by
// (signed_by), the best of them; one whose signers were never listed
// before it ranks last. A true tie (a device listed again is as senior as
// the signer that listed it) goes by the signers' ids: a thief picks any
// date but not its key once enrolled. Merge order only orders one signer's
// removals.
using Rank = std::tuple<std::size_t, std::size_t, Bytes, std::size_t>;  // listing entry, place, signer, merge order
using Seniority = std::pair<std::size_t, std::size_t>;  // a listing's entry, its place in the list
constexpr std::size_t kNever = static_cast<std::size_t>(-1);

// Whether `signer`'s signature on the entry at `at` counts for nothing
// beside the `standing` removals: one of them took the signer off before
// it, or passes that signature over. It adds nothing to the entry then: an
// entry signed by several signers ranks and protects as it would signed by
// the others alone, so two stolen devices signing together do no more than
// the one whose signature still counts.
bool signature_void(const std::vector<ReadEntry>& entries, const ReplayedHistory& history, const Removals& standing,
                    const Bytes& signer, std::size_t at) {
  return taken_off_by(history, standing, signer, at) || passed_over_by(entries, standing, {}, signer, at);
}

// The signers a removal is signed by that it does not remove: those whose
// signature stands where it is written in `history`, when any does; else
// those whose signature the `standing` removals leave (their listing ended
// by an entry other than a standing removal may yet be passed over). A
// signer a standing removal took off, or whose signature there it passes
// over, gives no rank: a removed device's signature on a copy makes no
// signer of it.
std::set<Bytes> signed_by(const std::vector<ReadEntry>& entries, const ReplayedHistory& history, std::size_t at,
                          const Removals& standing) {
  std::set<Bytes> by;
  for (const Bytes& signer : entries[at].signers) {
    if (!entries[at].removes->contains(signer)) by.insert(signer);
  }
  if (const auto probe = history.probes.find(at); probe != history.probes.end()) {
    std::set<Bytes> stand;
    std::set_intersection(by.begin(), by.end(), probe->second.standing.begin(), probe->second.standing.end(),
                          std::inserter(stand, stand.end()));
    if (!stand.empty()) return stand;
  }
  std::erase_if(by, [&](const Bytes& signer) { return signature_void(entries, history, standing, signer, at); });
  return by;
}

// Whether the entry at `at` is `signer`'s own take-off: every other
// signature on it counts for nothing there (its signer not listed just
// before it, or its signature void beside the `standing` removals), so a
// thief's signature beside a device's take-off leaves it its own.
bool own_take_off(const std::vector<ReadEntry>& entries, const ReplayedHistory& history, const Removals& standing,
                  const Bytes& signer, std::size_t at) {
  const std::set<Bytes>& signers = entries[at].signers;
  if (!signers.contains(signer)) return false;
  return std::all_of(signers.begin(), signers.end(), [&](const Bytes& other) {
    if (other == signer) return true;
    const ListingChange* before = last_change_before(history, other, at);
    return before == nullptr || !before->listed || signature_void(entries, history, standing, other, at);
  });
}

// Seniorities found while ranking in one history, by signer and entry:
// listings signed by several devices reach one signer by many ways.
using Seniorities = std::map<std::pair<Bytes, std::size_t>, Seniority>;

// A signer's seniority just before the entry at `at`: its first listing in
// `history` (in list order within an entry), so no removal or later listing
// moves it; but a device taken off and listed again is never senior to the
// signers whose entry listed it again, else a junior device could hand a
// removed one back its old seniority. Only a standing removal or its own
// take-off counts so: taken off by anything else (a removal that does not
// stand, a plain change another device signs), it loses nothing, else a
// thief's unkept take-off of it, listed again by the thief, would make it
// as junior as the thief. Only a lister
// whose signature there no removal of `lenders_passed_over` passes over
// lends its seniority: a removed device's signature on a copy of the
// listing lends none.
Seniority seniority(const std::vector<ReadEntry>& entries, const ReplayedHistory& history, const Removals& standing,
                    const Removals& lenders_passed_over, const Bytes& signer, std::size_t at, Seniorities& found) {
  const auto changes = history.listing.find(signer);
  if (changes == history.listing.end() || changes->second.front().at >= at) return {kNever, kNever};
  const ListingChange& first = changes->second.front();
  const ListingChange* in_force = &first;
  bool taken_off = false;
  for (const ListingChange& change : changes->second) {
    if (change.at >= at) break;
    if (!change.listed) {
      taken_off = standing.contains(change.at) || own_take_off(entries, history, standing, signer, change.at);
    } else if (taken_off) {
      in_force = &change;
      taken_off = false;
    }
  }
  if (in_force == &first) return {first.at, first.place};
  const auto key = std::make_pair(signer, in_force->at);
  if (const auto known = found.find(key); known != found.end()) return known->second;
  Seniority listers{kNever, kNever};
  for (const Bytes& lister : entries[in_force->at].signers) {
    const ListingChange* before = last_change_before(history, lister, in_force->at);
    if (lister != signer && before != nullptr && before->listed &&
        !passed_over_by(entries, lenders_passed_over, {}, lister, in_force->at)) {
      listers =
          std::min(listers, seniority(entries, history, standing, lenders_passed_over, lister, in_force->at, found));
    }
  }
  return found[key] = std::max(Seniority{first.at, first.place}, listers);
}

Rank rank_in(const std::vector<ReadEntry>& entries, const ReplayedHistory& history, std::size_t at,
             const Removals& standing, const Removals& lenders_passed_over, Seniorities& found) {
  Rank best{kNever, kNever, Bytes{}, at};
  for (const Bytes& signer : signed_by(entries, history, at, standing)) {
    const auto [entry, place] = seniority(entries, history, standing, lenders_passed_over, signer, at, found);
    best = std::min(best, Rank{entry, place, signer, at});
  }
  return best;
}

// Whether the listing of `signer` in force just before the entry at `at`
// in `history` was made by an entry whose every signature by a signer
// listed just before it `removals` pass over (never the genesis's): a
// signature beside it that counts for nothing there, a retired device's
// key's, keeps nothing listed.
bool listing_passed_over_by(const std::vector<ReadEntry>& entries, const ReplayedHistory& history,
                            const Removals& removals, const Bytes& signer, std::size_t at) {
  const ListingChange* change = last_change_before(history, signer, at);
  if (change == nullptr || !change->listed || change->at == 0) return false;
  const std::size_t by = change->at;
  bool any = false;
  for (const Bytes& lister : entries[by].signers) {
    const ListingChange* before = last_change_before(history, lister, by);
    if (before == nullptr || !before->listed) continue;
    if (!passed_over_by(entries, removals, {}, lister, by)) return false;
    any = true;
  }
  return any;
}

// Reads whether the listing of a key in force just before a place (never
// the genesis's) was made by an entry whose signers listed just before it
// all (at least one) meet `meets`, when `every`, else any of them. `meets`
// may read the chain again for a lister: listings are met in decreasing
// order, each once.
class ListingChain {
 public:
  using Meets = std::function<bool(const Bytes& lister, std::size_t by)>;
  ListingChain(const std::vector<ReadEntry>& entries, const ReplayedHistory& history, bool every, Meets meets)
      : entries_(entries), history_(history), every_(every), meets_(std::move(meets)) {}

  bool operator()(const Bytes& key, std::size_t before) {
    const ListingChange* change = last_change_before(history_, key, before);
    if (change == nullptr || !change->listed || change->at == 0) return false;
    const std::size_t by = change->at;
    const auto place = std::make_pair(key, by);
    if (const auto known = found_.find(place); known != found_.end()) return known->second;
    bool listed_any = false, met_any = false, met_all = true;
    for (const Bytes& lister : entries_[by].signers) {
      const ListingChange* listed = last_change_before(history_, lister, by);
      if (listed == nullptr || !listed->listed) continue;
      listed_any = true;
      const bool met = meets_(lister, by);
      met_any = met_any || met;
      met_all = met_all && met;
    }
    return found_[place] = every_ ? listed_any && met_all : met_any;
  }

 private:
  const std::vector<ReadEntry>& entries_;
  const ReplayedHistory& history_;
  const bool every_;
  const Meets meets_;
  std::map<std::pair<Bytes, std::size_t>, bool> found_;
};

// Whether every signature on the removal at `naming` that counts is one the
// removal at `at` passes over; once it passes over one, also a key's whose
// listing rests only on signers it passes over, down any chain (a key the
// stolen old device, or the laptop, listed, or one that key listed,
// co-signing the old device's removal of the tablet). Where it passes over
// no signature there, a key listed by a device it removes stands on its
// own: the new device, enrolled by the tablet, removing the laptop whose
// late removal of the tablet is tried. Its own signers are those that
// stand on it in its trial (`in_trial`) and that it does not take off.
bool passes_over_wholly(const std::vector<ReadEntry>& entries, const ReplayedHistory& history, std::size_t at,
                        const std::set<Bytes>& in_trial, std::size_t naming) {
  const auto listed_before = [&](const Bytes& key, std::size_t place) {
    const ListingChange* change = last_change_before(history, key, place);
    return change != nullptr && change->listed;
  };
  const auto passed_over = [&](const Bytes& signer, std::size_t place) {
    return passed_over_by(entries, {at}, {}, signer, place);
  };
  ListingChain rests_on_passed_over(entries, history, true, [&](const Bytes& lister, std::size_t by) {
    return passed_over(lister, by) || rests_on_passed_over(lister, by);
  });
  // Whether one of its own signers had a hand in a key's listing, down any
  // chain: not a removed device, nor a key no signer there, signing a copy.
  const ReadEntry& tried = entries[at];
  ListingChain listed_by_its_signers(entries, history, false, [&](const Bytes& lister, std::size_t by) {
    return (in_trial.contains(lister) && !tried.removes->contains(lister)) || listed_by_its_signers(lister, by);
  });
  // A signature it passes over of a key its own signers listed gains it
  // nothing: the laptop's thief co-signing the new device's removal with a
  // key the laptop listed, and taking that key off beside the tablet.
  const std::set<Bytes>& signers = entries[naming].signers;
  const bool passes_one = std::any_of(signers.begin(), signers.end(), [&](const Bytes& signer) {
    return listed_before(signer, naming) && passed_over(signer, naming) && !listed_by_its_signers(signer, naming);
  });
  return std::all_of(signers.begin(), signers.end(), [&](const Bytes& signer) {
    return !listed_before(signer, naming) || passed_over(signer, naming) ||
           (passes_one && rests_on_passed_over(signer, naming));
  });
}

// The standing removals the removal at `at` may not unseat: all of them,
// unless a signer it is signed by and does not remove, whose signature
// stands on it in its trial (`trial`), is listed there or was taken off by
// an entry other than a standing removal, its signature there passed over
// by none of them: a signer that ranked it but no longer stands on it in
// its trial (its listing ended by a removal still undecided) lends it no
// power, else a removed device's signature beside it would unseat the
// removal of the device it stands by. A signer never listed before it
// there is no signer there, nor is one listed by an entry whose every
// signature a removal of the last answer (`last_standing`) passes over (a
// key that only a removed device's unkept entry lists, though the removal
// of that device ranks later), nor one whose signature there such a
// removal passes over (a removed device's signature on a copy). A device
// whose enroller a thief's unkept removal took off before enrolling it is
// a signer still: that listing stands where the removal of the thief does.
// Nor is one a removal naming it took off before it there, though that
// removal is undecided, unless this one passes that removal over: the
// stolen laptop, off by the new device's removal
// of it, may be listed where its late removal of the tablet is tried only
// because that removal unseats the tablet's removal of the old device,
// whose $set beside the laptop then holds the new device's removal off.
// A signer a standing removal (or a removal one keeps) took off or passes
// over, or no signer, lends no power to unseat any of them: a listing that would make
// it one again counts only where one of them does not stand, and a stolen
// device's signature beside another's lends that other none either.
Removals removers_of_signers(const std::vector<ReadEntry>& entries, const ReplayedHistory& history,
                             const Removals& last_standing, const Removals& standing, const ReplayedHistory& trial,
                             std::size_t at) {
  const std::set<Bytes>& in_trial = trial.probes.at(at).standing;
  // The standing removals, and the removals they keep: a removal of the
  // tablet that keeps the tablet's removal of the laptop takes the laptop
  // off as surely, so the laptop lends nothing to unseat it.
  Removals vouched = standing;
  for (const std::size_t r : standing) {
    for (const std::size_t kept : entries[r].kept) {
      if (entries[kept].removes) vouched.insert(kept);
    }
  }
  for (const Bytes& signer : entries[at].signers) {
    const ListingChange* before = last_change_before(history, signer, at);
    // A removal naming it that this one passes over wholly (a thief's
    // removal of the tablet, beside the tablet's removal of that thief)
    // takes nothing from it.
    const auto named_off_by_one_standing_beside = [&]() {
      const ReadEntry& by = entries[before->at];
      return by.removes && by.removes->contains(signer) && !passes_over_wholly(entries, history, at, in_trial, before->at);
    };
    if (entries[at].removes->contains(signer) || !in_trial.contains(signer) || before == nullptr ||
        (!before->listed && named_off_by_one_standing_beside()) ||
        listing_passed_over_by(entries, history, last_standing, signer, at) ||
        passed_over_by(entries, last_standing, {}, signer, at)) {
      continue;
    }
    if (!signature_void(entries, history, vouched, signer, at)) return {};
  }
  return standing;
}

// Whether the removal at `by` would pass over a signature on the entry at `at`.
bool passes_over(const std::vector<ReadEntry>& entries, std::size_t by, std::size_t at) {
  if (by <= at) return false;
  const Removals alone{by};
  return std::any_of(entries[at].signers.begin(), entries[at].signers.end(),
                     [&](const Bytes& signer) { return passed_over_by(entries, alone, {}, signer, at); });
}

// Whether the removal at `by` voids a signature on an entry signed by
// several signers that counts in `trial`: it passes that signature over,
// or the entry comes after it and it removes the signer. What counts there
// rests in part on a signer it would not take off.
bool voids_part_of_what_counts(const std::vector<ReadEntry>& entries, const ReplayedHistory& trial, std::size_t by) {
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (i == by || !trial.counts[i] || entries[i].signers.size() < 2) continue;
    for (const Bytes& signer : entries[i].signers) {
      if (i < by ? passed_over_by(entries, {by}, {}, signer, i) : entries[by].removes->contains(signer)) return true;
    }
  }
  return false;
}

// What a standing removal stood by, and what it unseated so: the signers
// standing on it in its own trial that it does not remove, and the removals
// it unseated that void part of what counted in that trial.
struct Unseating {
  std::set<Bytes> stood_by;
  Removals contested;
};

// A replay with the passing over of `passing`, probing `probed`, and that
// of `against_removals` over removals and take-offs (and every entry that
// may take a signer off); a ranking one reads a
// probed removal's signers as `passing` alone leaves them.
using Replay = std::function<ReplayedHistory(const Removals& passing, const Removals& probed,
                                             const Removals& against_removals, bool ranking)>;

// Decides the removals of `open` one at a time, each ranked in the history
// that those standing leave; a listing's signer lends no seniority where a
// standing removal or one of the last answer (`last_standing`) passes its
// signature over. The best ranked is tried with the passing over
// of those standing, its own, that of the open ones signed under the same
// listing (one signer's removals may stand only together), and that of
// every other open one over removals and take-offs (which may yet stand, so
// a removal or take-off of its signer that a thief withheld does not block
// it); never with that of one that would pass over its signature or a
// standing one's (a removal is never unseated by one ranked after it), nor
// with that of one it passes over wholly (that one cannot stand beside it).
// It stands when it counts as a removal there; standing ones it leaves
// without standing (it passes over what they rest on) stand no more, and
// those that void part of what counted in its trial are contested
// by it (Unseating): a later removal that passes over every signature it
// stood by is tried with them standing again and it not, and they stand
// again beside that one; open again when it falls otherwise. Each
// standing removal makes the ranking again, and those that did not stand
// stay open beside it, passing over removals and take-offs in the trials of
// others: what held one off may be an entry the new one passes over (a
// listing two stolen devices signed, or a thief's take-off of itself that
// the removal of the thief keeps not, beside a removal of its that the same
// removal keeps). Those left when none stands are dropped.
void decide(const std::vector<ReadEntry>& entries, std::set<std::size_t>& open, Removals& standing,
            const Removals& last_standing, const Replay& replay) {
  // Whether the open removal `other` passes over every signature of the
  // removal at `at` among `signers` (its own, when it has none): passing
  // over one signature of a removal leaves it standing by another.
  const auto passes_over_signers = [&](std::size_t other, std::size_t at, const std::set<Bytes>& signers) {
    return passes_over(entries, other, at) && std::all_of(signers.begin(), signers.end(), [&](const Bytes& signer) {
             return passed_over_by(entries, {other}, {}, signer, at);
           });
  };
  // The open removals that would pass over every signature one of
  // `beside` stands by in `judged` (the trial it stood in); any signature of
  // it before a trial here.
  const auto unseating = [&](const Removals& beside, const ReplayedHistory* judged) {
    Removals out;
    for (const std::size_t other : open) {
      if (std::any_of(beside.begin(), beside.end(), [&](std::size_t at) {
            return judged == nullptr ? passes_over(entries, other, at)
                                     : passes_over_signers(other, at, signed_by(entries, *judged, at, beside));
          })) {
        out.insert(other);
      }
    }
    return out;
  };
  Removals held_back = unseating(standing, nullptr);
  // Whether the open removal `other` would pass over every signature the
  // one at `at` would stand by (`signers`) and may not be tried with it: unless
  // it stood in the last answer and `at` removes none of its signers (then
  // `at` cannot unseat it, and the signature it passes over lends nothing).
  const auto contests = [&](std::size_t other, std::size_t at, const std::set<Bytes>& signers) {
    return passes_over_signers(other, at, signers) &&
           (!last_standing.contains(other) ||
            std::any_of(entries[other].signers.begin(), entries[other].signers.end(),
                        [&](const Bytes& signer) { return entries[at].removes->contains(signer); }));
  };
  // Whether the removal at `by` passes over every signature on the one at `at`.
  const auto all_passed_over = [&](std::size_t by, std::size_t at) {
    return std::all_of(entries[at].signers.begin(), entries[at].signers.end(),
                       [&](const Bytes& signer) { return passed_over_by(entries, {by}, {}, signer, at); });
  };
  // Of each removal whose trial failed for what the walk found up to it,
  // what that trial read of its removals up to it.
  std::map<std::size_t, std::vector<bool>> failed_at_place;
  std::map<std::size_t, Unseating> unseated;  // by standing removal
  // Each removal goes back to the open ones once at most.
  Removals reopened;
  while (!open.empty()) {
    // The history ranked in: the undecided removals that may yet stand pass
    // over removals and take-offs there as in a trial, so a thief's withheld
    // removal of a device, which the removal of the thief would pass over,
    // does not unlist that device there (its later listings and removals
    // count, and lend seniority or take it, as they would beside that
    // removal of the thief). A removal's signers are read as those standing
    // leave them: a rival's passing over takes none from it.
    Removals undecided;
    std::set_difference(open.begin(), open.end(), held_back.begin(), held_back.end(),
                        std::inserter(undecided, undecided.end()));
    const ReplayedHistory base = replay(standing, open, undecided, true);
    std::map<std::size_t, Rank> ranks;
    Seniorities found;
    Removals lenders_passed_over = standing;
    lenders_passed_over.insert(last_standing.begin(), last_standing.end());
    for (const std::size_t at : open) ranks.emplace(at, rank_in(entries, base, at, standing, lenders_passed_over, found));
    std::vector<Rank> order;
    for (const auto& [at, rank] : ranks) order.push_back(rank);
    std::sort(order.begin(), order.end());
    bool stood = false;
    for (const Rank& rank : order) {
      const std::size_t at = std::get<3>(rank);
      // Of two signers removing each other, the one ranked first stays; a
      // signature that stands nowhere (a removed device's on a copy) makes
      // no signer of it, and passing over one signature of a removal does
      // not unseat it while another it stands by remains.
      const std::set<Bytes> signers = signed_by(entries, base, at, standing);
      if (std::any_of(standing.begin(), standing.end(), [&](std::size_t r) {
            const std::set<Bytes> theirs = signed_by(entries, base, r, standing);
            return passes_over(entries, at, r) &&
                   std::all_of(theirs.begin(), theirs.end(),
                               [&](const Bytes& signer) { return passed_over_by(entries, {at}, {}, signer, r); }) &&
                   std::any_of(signers.begin(), signers.end(), [&](const Bytes& signer) {
                     return entries[r].removes->contains(signer);
                   });
          })) {
        continue;
      }
      Removals passing = standing;
      passing.insert(at);
      // The signers it would stand by beside its own passing over: not one
      // listed by an entry it passes over (a key its remover listed).
      std::set<Bytes> stands_by = signers;
      std::erase_if(stands_by, [&](const Bytes& signer) { return unlists_its_signer(entries, base, signer, at); });
      Removals against_removals;
      for (const std::size_t other : open) {
        if (other == at || held_back.contains(other) || contests(other, at, stands_by) || all_passed_over(at, other)) continue;
        const Rank& theirs = ranks.at(other);
        const bool same_turn = std::get<0>(theirs) == std::get<0>(rank) && std::get<2>(theirs) == std::get<2>(rank) &&
                               !std::get<2>(rank).empty();
        (same_turn ? passing : against_removals).insert(other);
      }
      // A standing removal whose every signer it stood by this one passes
      // over loses what it unseated so: here it is not taken to stand, and
      // the removals it contested are, as before it stood. Else two stolen
      // devices' entry, each signature passed over by another honest
      // removal, would hold off the second beside the first.
      Removals given_back, left_out;
      for (const std::size_t r : standing) {
        const auto found = unseated.find(r);
        if (found == unseated.end()) continue;
        const Unseating& theirs = found->second;
        if (!theirs.stood_by.empty() && !theirs.contested.empty() &&
            std::all_of(theirs.stood_by.begin(), theirs.stood_by.end(),
                        [&](const Bytes& signer) { return passed_over_by(entries, {at}, {}, signer, r); })) {
          passing.erase(r);
          left_out.insert(r);
          for (const std::size_t back : theirs.contested) {
            if (!standing.contains(back) && !open.contains(back)) given_back.insert(back);
          }
        }
      }
      passing.insert(given_back.begin(), given_back.end());
      // A removal that failed for what the walk found up to it fails again
      // while its trial reads the removals alike up to it: it is not
      // replayed again (else every one that never stands would be, beside
      // each that comes to stand).
      std::vector<bool> reading = trial_reading_up_to(entries, passing, against_removals, at);
      if (const auto failed = failed_at_place.find(at); failed != failed_at_place.end() && failed->second == reading) {
        continue;
      }
      Removals probed = standing;
      probed.insert(at);
      probed.insert(given_back.begin(), given_back.end());
      const ReplayedHistory trial = replay(passing, probed, against_removals, false);
      if (fails_at_its_place(entries, trial, at)) failed_at_place[at] = std::move(reading);
      if (!stands_as_removal(entries, trial, at)) continue;
      // A signer a standing removal took off does not come back by
      // unseating that removal: its removal changes nothing then.
      // Its signers' power is read where the removals it gives back stand
      // and those it leaves out do not: a device whose listing only the
      // latter held off is a signer there.
      Removals power_standing = standing;
      std::optional<ReplayedHistory> ranked_beside;
      if (!given_back.empty()) {
        for (const std::size_t r : left_out) power_standing.erase(r);
        power_standing.insert(given_back.begin(), given_back.end());
        const Removals held_back_beside = unseating(power_standing, nullptr);
        Removals undecided_beside;
        std::set_difference(open.begin(), open.end(), held_back_beside.begin(), held_back_beside.end(),
                            std::inserter(undecided_beside, undecided_beside.end()));
        ranked_beside = replay(power_standing, open, undecided_beside, true);
      }
      const Removals removers = removers_of_signers(entries, ranked_beside ? *ranked_beside : base, last_standing,
                                                    power_standing, trial, at);
      if (std::any_of(removers.begin(), removers.end(),
                      [&](std::size_t r) { return !stands_as_removal(entries, trial, r); })) {
        continue;
      }
      // The standing removals it leaves without standing stand no more;
      // those they contested are open again (a removal that unseated the
      // tablet's by a stolen device's signature falls to the removal of
      // that device: the tablet's is decided again).
      Unseating mine;
      for (const Bytes& signer : trial.probes.at(at).standing) {
        if (!entries[at].removes->contains(signer)) mine.stood_by.insert(signer);
      }
      for (auto r = standing.begin(); r != standing.end();) {
        if (stands_as_removal(entries, trial, *r)) {
          ++r;
          continue;
        }
        if (voids_part_of_what_counts(entries, trial, *r)) mine.contested.insert(*r);
        if (const auto theirs = unseated.find(*r); theirs != unseated.end()) {
          for (const std::size_t back : theirs->second.contested) {
            if (!standing.contains(back) && reopened.insert(back).second) open.insert(back);
          }
          unseated.erase(theirs);
        }
        r = standing.erase(r);
      }
      unseated[at] = std::move(mine);
      for (const std::size_t back : given_back) {
        if (stands_as_removal(entries, trial, back)) {
          standing.insert(back);
          open.erase(back);
        }
      }
      standing.insert(at);
      open.erase(at);
      stood = true;
      held_back = unseating(standing, &trial);
      break;
    }
    if (!stood) open.clear();
  }
}

// One settling of `candidates`, ranks and protection read beside the last
// answer (`last_standing`): the removals that stand,
// and the history they give. Decides the removals in rank order (decide);
// then any removal that counts in the history they give but was left out
// is decided again, and any that no longer counts is dropped, until the
// set holds. Also whether it held: removals in a ring stop elsewhere.
std::tuple<Removals, ReplayedHistory, bool> settle_once(const std::vector<ReadEntry>& entries,
                                                        const Removals& candidates, const Removals& last_standing,
                                                        const Replay& replay) {
  std::set<std::size_t> open = candidates;
  Removals standing;
  // Each round that does not hold changes the set, and the set a round
  // decides fixes the next. Removals in a ring (each stands only alone)
  // have no set that holds: the set the settling comes back to answers,
  // which removals that change nobody's standing do not move. Rings side
  // by side, or a long one, come back late and decide their removals again
  // round after round, a replay or two each: so a removal is decided again
  // once at most, and the round that would decide one a third time is not
  // made (every candidate names a signer an entry before it lists).
  std::set<Removals> decided;
  Removals decided_again;
  for (;;) {
    decide(entries, open, standing, last_standing, replay);
    ReplayedHistory history = replay(standing, candidates, {}, false);
    Removals counting;
    std::copy_if(candidates.begin(), candidates.end(), std::inserter(counting, counting.end()),
                 [&](std::size_t at) { return stands_as_removal(entries, history, at); });
    if (counting == standing || !decided.insert(standing).second) {
      return {std::move(standing), std::move(history), counting == standing};
    }
    Removals left_out;
    std::set_difference(counting.begin(), counting.end(), standing.begin(), standing.end(),
                        std::inserter(left_out, left_out.end()));
    for (const std::size_t at : left_out) {
      if (!decided_again.insert(at).second) {
        return {std::move(standing), std::move(history), false};
      }
    }
    open.insert(left_out.begin(), left_out.end());
    std::erase_if(standing, [&](std::size_t at) { return !counting.contains(at); });
  }
}

// The removals that stand, and the history they give: a set in which each
// removal passes over the entries of the signers it removes that it does
// not keep, and with that passing over exactly that set counts as removals.
// A removal ranked early is decided before those ranked after it stand, so
// the history it is judged in may still hold a signature or listing that a
// later one passes over: the settling is made again beside its own answer
// until it gives that answer back. So an entry of a removed signer that a
// standing removal passes over changes nothing, and of two signers
// removing each other the one listed longer stays. A settling that ends
// in a ring answers as it is; answers that lead to each other in a loop
// stop at the first one met again, and a bound on settlings caps the cost.
//
// Each replay walks the log again (replay_history); a walk that fails
// leaves log.ok() false and the answer no log's.
ReplayedHistory settle_removals(const ReadLog& log, const document::EntryAllowed& allowed,
                                std::vector<ReplayRecord>& replays) {
  const std::vector<ReadEntry>& entries = log.entries();
  Verdicts verdicts;
  const Replay replay = [&](const Removals& passing, const Removals& probed, const Removals& against_removals,
                            bool ranking) {
    ReplayedHistory history = replay_history(log, {}, passing, allowed, verdicts, probed, against_removals, ranking);
    replays.push_back(record_of(entries, history));
    return history;
  };
  // Each names only signers an entry before it lists (read_entry).
  Removals candidates;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const ReadEntry& entry = entries[i];
    if (entry.removes && entry.has_update && !entry.never_counts) candidates.insert(i);
  }
  constexpr int kSettlings = 4;
  Removals last_standing;
  std::set<Removals> answered{last_standing};
  for (int settling = 1;; ++settling) {
    auto [standing, history, holds] = settle_once(entries, candidates, last_standing, replay);
    if (!holds || standing == last_standing || !answered.insert(standing).second || settling == kSettlings) {
      return history;
    }
    last_standing = std::move(standing);
  }
}

// `out.named` holds every listing's key already.
void history_of(const std::vector<ReadEntry>& entries, const ReplayedHistory& replayed, SignersFromLog& out) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!replayed.counts[i]) out.passed_over.insert(entries[i].hash);
  }
  for (const auto& [id, changes] : replayed.listing) {
    SignerFate& fate = out.signers[id];
    fate.current = changes.back().listed;
    if (const auto key = out.named.find(id); key != out.named.end()) fate.pubkey = key->second;
    if (!fate.current) fate.removed_at = entries[changes.back().at].signed_time;
  }
}

}  // namespace

std::optional<Answer> answer_log(const document::LogWalk& walked, const document::EntryAllowed& allowed) {
  const ReadLog log(walked);
  if (!log.ok()) return std::nullopt;
  const std::vector<ReadEntry>& entries = log.entries();
  std::vector<ReplayRecord> replays;
  const ReplayedHistory history = settle_removals(log, allowed, replays);
  if (!log.ok()) return std::nullopt;
  Answer answer{{}, std::move(replays), {}};
  if (log.genesis()) answer.history.named = listed_signers(*log.genesis());
  for (const ReadEntry& entry : entries) answer.history.named.insert(entry.lists.begin(), entry.lists.end());
  history_of(entries, history, answer.history);
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (!history.counts[i] && inert_in(answer.replays, entries[i])) answer.unlisted.insert(entries[i].hash);
  }
  return answer;
}

Answer answer_log(const std::vector<LogEntry>& merge_ordered, const document::EntryAllowed& allowed) {
  return *answer_log(HeldLog(merge_ordered), allowed);
}

namespace {

// `entry`, not in the log `answer` was found for, read as the walk of that
// log reads its entries: it removes only ids an entry of the log lists, so
// one naming none of those for removal makes a plain change. The entries
// logged since the answer by way of these list none, so `named` still holds
// every id the log lists. An id listed only after where the entry stands
// still makes it a removal, which neither vouches for: the cautious side.
ReadEntry read_beside(const Answer& answer, const LogEntry& entry) {
  std::set<Bytes> listed;
  for (const auto& [id, key] : answer.history.named) listed.insert(id);
  return read_entry(entry, Bytes(entry.root.bytes().begin(), entry.root.bytes().end()), &listed);
}

}  // namespace

bool inert_in(const Answer& answer, const LogEntry& entry) {
  return inert_in(answer.replays, read_beside(answer, entry));
}

bool inert_in(const std::vector<ReplayRecord>& replays, const ReadEntry& read) {
  // A removal takes part in the settling itself, and one that lists a
  // signer in which removals could stand; an unsigned entry stands by its
  // write rules alone; another identity's by the write rules.
  if (!read.has_update || read.removes || !read.lists.empty() || read.unsigned_entry || !read.by_identity ||
      read.signers.empty()) {
    return false;
  }
  const MergeKey at{static_cast<std::uint64_t>(read.time), read.hash};
  return std::all_of(replays.begin(), replays.end(), [&](const ReplayRecord& replay) {
    return std::none_of(read.signers.begin(), read.signers.end(), [&](const Bytes& signer) {
      bool listed = false;
      if (const auto changes = replay.listing.find(signer); changes != replay.listing.end()) {
        for (const ReplayRecord::Change& change : changes->second) {
          if (!(change.at < at)) break;
          listed = change.listed;
        }
      }
      return listed;
    });
  });
}

bool counts_as_last(const Answer& answer, const LogEntry& entry) {
  const ReadEntry read = read_beside(answer, entry);
  if (!read.has_update || read.never_counts || read.removes || !read.lists.empty() || read.unsigned_entry ||
      !read.by_identity || read.changes_control || read.touches_signers) {
    return false;
  }
  return std::any_of(read.signers.begin(), read.signers.end(), [&](const Bytes& signer) {
    const auto fate = answer.history.signers.find(signer);
    return fate != answer.history.signers.end() && fate->second.current;
  });
}

}  // namespace velk::dashboard::identity_rule
