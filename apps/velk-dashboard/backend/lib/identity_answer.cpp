#include "identity_answer.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "identity_history_replay.h"
#include "identity_log_entry.h"

namespace velk::dashboard::identity_rule {

namespace {

using document::Hash;
using document::LogEntry;

MergeKey merge_key(const std::vector<ReadEntry>& entries, std::size_t at) {
  if (at == 0) return MergeKey{};
  return MergeKey{static_cast<std::uint64_t>(entries[at].log->time), entries[at].log->hash};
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

// The open removals that could stand beside `settled`, each with its own
// passing over and that of `passing` (the settled ones among them), with their signers whose signature could count there: not
// removed by it, listed just before it. A signer can be listed there only
// when the genesis or an entry that could count lists it and no settled
// removal took it off since (one that did not fails the trial anyway); an
// entry could count when settled, unsigned, or signed by such a signer
// whose signature `passing` passes over only if no open removal keeps it. Saves the trial of each of a removed device's many removals;
// an entry that lists no signer changes nothing of it (see inert_in).
std::map<std::size_t, std::set<Bytes>> could_stand(const std::vector<ReadEntry>& entries, const Removals& settled,
                                                   const Removals& passing, const std::set<std::size_t>& open) {
  std::set<Hash> kept;
  for (const std::size_t at : open) kept.insert(entries[at].keeps.begin(), entries[at].keeps.end());
  std::set<Bytes> possible;
  for (const auto& [id, key] : listed_signers(*entries.front().envelope)) possible.insert(id);
  std::map<std::size_t, std::set<Bytes>> out;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const ReadEntry& entry = entries[i];
    if (!entry.update || entry.never_counts) continue;
    const bool keepable = kept.contains(entry.log->hash) && !entry.changes_control;
    const auto may_sign = [&](const Bytes& signer) {
      return possible.contains(signer) && (keepable || !passed_over_by(entries, passing, settled, signer, i));
    };
    if (open.contains(i)) {
      std::set<Bytes> by;
      std::copy_if(entry.signers.begin(), entry.signers.end(), std::inserter(by, by.end()),
                   [&](const Bytes& signer) { return !entry.removes->contains(signer) && may_sign(signer); });
      if (!by.empty()) out.emplace(i, std::move(by));
    }
    if (settled.contains(i) || entry.unsigned_entry || std::any_of(entry.signers.begin(), entry.signers.end(), may_sign)) {
      for (const auto& [id, key] : entry.lists) possible.insert(id);
    }
    if (settled.contains(i)) std::erase_if(possible, [&](const Bytes& s) { return entry.removes->contains(s); });
  }
  return out;
}

// Whether the removal at `at` stands as one in `trial`: it counts, by a
// signer it does not remove, with none of the signers it removes listed
// after it and another signer left.
bool stands_as_removal(const std::vector<ReadEntry>& entries, const ReplayedHistory& trial, std::size_t at) {
  const auto found = trial.probes.find(at);
  if (found == trial.probes.end() || !found->second.counts) return false;
  const ReplayedHistory::Probe& probe = found->second;
  const std::set<Bytes>& removes = *entries[at].removes;
  const bool by_another = std::any_of(probe.standing.begin(), probe.standing.end(),
                                      [&](const Bytes& signer) { return !removes.contains(signer); });
  return by_another && !probe.listed_after.empty() &&
         std::none_of(removes.begin(), removes.end(),
                      [&](const Bytes& signer) { return probe.listed_after.contains(signer); });
}

// One greedy settling of the removals: the history it gives, the removals
// it settled, and those it tried but did not settle, in the order of their
// first trial.
struct Settling {
  ReplayedHistory history;
  Removals settled;
  std::vector<std::size_t> unsettled;
};

// The removals that count, and the history they give. One at a time:
// the signers are ranked by their first listing in the history as the
// removals settled so far leave it (in the list's order for the signers
// one entry listed; those it never lists after, by id). Turn by turn, the
// open removals signed by that turn's signer are tried; the first whose
// trial stands by that signer's signature, with every removal settled
// before it still standing, is settled (failing that, that signer's
// removals that stand together), and the ranking is made again. So a
// signature that cannot count where a removal stands (a signer removed
// before it) gives it no turn. Every replay also passes over what
// `upheld` (removals held to end settled) pass over. `replays` gets a
// record of every replay made.
Settling settle_greedily(const std::vector<ReadEntry>& entries, const document::EntryAllowed& allowed,
                         const Removals& upheld, Verdicts& verdicts, std::vector<ReplayRecord>& replays) {
  std::set<std::size_t> open;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].removes && entries[i].update && !entries[i].never_counts) open.insert(i);
  }
  const auto passing_with = [&](const Removals& removals) {
    Removals out = upheld;
    out.insert(removals.begin(), removals.end());
    return out;
  };
  Settling out;
  Removals& settled = out.settled;
  ReplayedHistory& history = out.history;
  history = replay_history(entries, {}, upheld, allowed, verdicts);
  replays.push_back(record_of(entries, history));
  for (bool settled_more = true; settled_more;) {
    settled_more = false;
    std::vector<std::tuple<std::size_t, std::size_t, Bytes>> by_listing;  // (first listed at, place, id)
    for (const auto& [id, changes] : history.listing) {
      by_listing.emplace_back(changes.front().at, changes.front().place, id);
    }
    std::sort(by_listing.begin(), by_listing.end());
    std::map<Bytes, std::size_t> rank;
    for (std::size_t k = 0; k < by_listing.size(); ++k) rank.emplace(std::get<2>(by_listing[k]), k);

    // A turn is one signer's: (its rank, the signer). A removal is tried at
    // the turn of each of its signers whose signature could count there.
    using Turn = std::pair<std::size_t, Bytes>;
    std::vector<std::pair<Turn, std::size_t>> turns;
    for (const auto& [at, by] : could_stand(entries, settled, passing_with(settled), open)) {
      for (const Bytes& signer : by) {
        const auto r = rank.find(signer);
        turns.push_back({{r != rank.end() ? r->second : by_listing.size(), signer}, at});
      }
    }
    std::sort(turns.begin(), turns.end());
    // Of `candidates` tried together beside the settled removals, those that
    // stand as removals by `signer`; none when one settled before would no
    // longer (one that would take the standing of a settled removal does not
    // count). A removal upheld but not settled only takes standing away:
    // they must stand with its passing over and without.
    const auto stand_beside_settled = [&](const Removals& candidates, const Bytes& signer) {
      Removals with = settled;
      with.insert(candidates.begin(), candidates.end());
      const Removals upheld_too = passing_with(with);
      std::vector<const Removals*> passings{&with};
      if (upheld_too.size() != with.size()) passings.push_back(&upheld_too);
      Removals stood = candidates;
      for (const Removals* passing : passings) {
        const ReplayedHistory trial = replay_history(entries, settled, *passing, allowed, verdicts, with);
        replays.push_back(record_of(entries, trial));
        if (!std::all_of(settled.begin(), settled.end(), [&](std::size_t r) { return stands_as_removal(entries, trial, r); })) {
          return Removals{};
        }
        std::erase_if(stood, [&](std::size_t r) {
          return !stands_as_removal(entries, trial, r) || !trial.probes.at(r).standing.contains(signer);
        });
      }
      return stood;
    };
    const auto settle = [&](const Removals& removals) {
      settled.insert(removals.begin(), removals.end());
      for (const std::size_t at : removals) open.erase(at);
      settled_more = true;
      history = replay_history(entries, settled, passing_with(settled), allowed, verdicts);
      replays.push_back(record_of(entries, history));
    };
    for (auto group = turns.begin(); group != turns.end() && !settled_more;) {
      const auto end = std::find_if(group, turns.end(), [&](const auto& t) { return t.first != group->first; });
      Removals tried;
      for (auto it = group; it != end && !settled_more; ++it) {
        tried.insert(it->second);
        if (std::find(out.unsettled.begin(), out.unsettled.end(), it->second) == out.unsettled.end()) {
          out.unsettled.push_back(it->second);
        }
        if (!stand_beside_settled({it->second}, group->first.second).empty()) settle({it->second});
      }
      // None of one signer's removals stands alone: those that do together,
      // as each may pass over what stands against another (two stolen
      // devices, each removing the remover before its own removal).
      while (!settled_more && tried.size() > 1) {
        const Removals stood = stand_beside_settled(tried, group->first.second);
        if (stood == tried) settle(tried);
        tried = stood;
      }
      group = end;
    }
  }
  std::erase_if(out.unsettled, [&](std::size_t at) { return settled.contains(at); });
  return out;
}

// Whether the removal at `at`, were it settled, would pass over an entry
// that counts in `history` and is not settled, and none that is: what the
// greedy settling chose may then have rested on that entry.
bool passes_over_only_open(const std::vector<ReadEntry>& entries, const Settling& settling, std::size_t at) {
  const Removals alone{at};
  bool passes_over = false;
  for (std::size_t j = 1; j < at; ++j) {
    const ReadEntry& entry = entries[j];
    const bool over = std::any_of(entry.signers.begin(), entry.signers.end(), [&](const Bytes& signer) {
      return entries[at].removes->contains(signer) && passed_over_by(entries, alone, {}, signer, j);
    });
    if (!over) continue;
    if (settling.settled.contains(j)) return false;
    passes_over = passes_over || settling.history.counts[j];
  }
  return passes_over;
}

// The removals that count, and the history they give: greedily settled
// (settle_greedily), but a removal left open while it would pass over an
// entry that counted there is upheld and the settling made again with its
// passing over from the start, so that an earlier choice resting on that
// entry is not made. That stands when every removal upheld ends settled;
// otherwise the removal is not upheld. A removal that would pass over a
// settled one is not upheld either: of two signers removing each other,
// the one listed longer stays.
ReplayedHistory settle_removals(const std::vector<ReadEntry>& entries, const document::EntryAllowed& allowed,
                                std::vector<ReplayRecord>& replays) {
  Verdicts verdicts;
  Removals upheld;
  std::set<std::size_t> refused;
  Settling settling = settle_greedily(entries, allowed, upheld, verdicts, replays);
  for (bool again = true; again;) {
    again = false;
    for (const std::size_t at : settling.unsettled) {
      if (refused.contains(at) || !passes_over_only_open(entries, settling, at)) continue;
      Removals trying = upheld;
      trying.insert(at);
      Settling attempt = settle_greedily(entries, allowed, trying, verdicts, replays);
      if (std::includes(attempt.settled.begin(), attempt.settled.end(), trying.begin(), trying.end())) {
        upheld = std::move(trying);
        settling = std::move(attempt);
        again = true;
        break;
      }
      refused.insert(at);
    }
  }
  return std::move(settling.history);
}

// `out.named` holds every listing's key already.
void history_of(const std::vector<ReadEntry>& entries, const ReplayedHistory& replayed, SignersFromLog& out) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!replayed.counts[i]) out.passed_over.insert(entries[i].log->hash);
  }
  for (const auto& [id, changes] : replayed.listing) {
    SignerFate& fate = out.signers[id];
    fate.current = changes.back().listed;
    if (const auto key = out.named.find(id); key != out.named.end()) fate.pubkey = key->second;
    if (!fate.current) fate.removed_at = signed_time(*entries[changes.back().at].envelope);
  }
}

}  // namespace

Answer answer_log(const std::vector<LogEntry>& merge_ordered, const document::EntryAllowed& allowed) {
  const std::vector<ReadEntry> entries = read_entries(merge_ordered);
  std::vector<ReplayRecord> replays;
  const ReplayedHistory history = settle_removals(entries, allowed, replays);
  Answer answer{{}, std::move(replays)};
  if (!entries.empty() && entries.front().envelope) answer.history.named = listed_signers(*entries.front().envelope);
  for (const ReadEntry& entry : entries) answer.history.named.insert(entry.lists.begin(), entry.lists.end());
  history_of(entries, history, answer.history);
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (!history.counts[i] && inert_in(answer.replays, *entries[i].log)) answer.unlisted.insert(entries[i].log->hash);
  }
  return answer;
}

bool inert_in(const std::vector<ReplayRecord>& replays, const LogEntry& entry) {
  const Bytes identity(entry.root.bytes().begin(), entry.root.bytes().end());
  const ReadEntry read = read_entry(entry, identity);
  // A removal takes part in the settling itself, and one that lists a
  // signer in which removals could stand; an unsigned entry stands by its
  // write rules alone; another identity's by the write rules.
  if (!read.envelope || !read.update || read.removes || !read.lists.empty() || read.unsigned_entry ||
      !read.by_identity || read.signers.empty()) {
    return false;
  }
  const MergeKey at{static_cast<std::uint64_t>(entry.time), entry.hash};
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
  const Bytes identity(entry.root.bytes().begin(), entry.root.bytes().end());
  const ReadEntry read = read_entry(entry, identity);
  if (!read.envelope || !read.update || read.never_counts || read.removes || !read.lists.empty() ||
      read.unsigned_entry || !read.by_identity || read.changes_control || touches_fields(*read.update, {"signers"})) {
    return false;
  }
  return std::any_of(read.signers.begin(), read.signers.end(), [&](const Bytes& signer) {
    const auto fate = answer.history.signers.find(signer);
    return fate != answer.history.signers.end() && fate->second.current;
  });
}

}  // namespace velk::dashboard::identity_rule
