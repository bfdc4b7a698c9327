#include "identity_answer.h"

#include <algorithm>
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

// What `replayed`, found with `removals` passing signatures over, tells of
// where each signer was listed.
ReplayRecord record_of(const std::vector<ReadEntry>& entries, const ReplayedHistory& replayed,
                       const Removals& removals) {
  ReplayRecord out;
  for (const auto& [id, changes] : replayed.listing) {
    auto& kept = out.listing[id];
    for (const ListingChange& change : changes) kept.push_back({merge_key(entries, change.at), change.listed});
  }
  for (const std::size_t at : removals) {
    out.removals.push_back({merge_key(entries, at), *entries[at].removes, entries[at].keeps});
  }
  return out;
}

// Whether the removal at `at` could have a signer stand where it is, by
// what `now` (the history with `settled` counted) shows: a signer whose
// signature there a settled removal passes over, or that a settled removal
// took off the list before it, stands in no trial. Saves the trial replay
// of each of a removed device's many entries.
bool may_stand(const std::vector<ReadEntry>& entries, const ReplayedHistory& now, const Removals& settled,
               std::size_t at) {
  const ReadEntry& removal = entries[at];
  return std::any_of(removal.signers.begin(), removal.signers.end(), [&](const Bytes& signer) {
    if (removal.removes->contains(signer)) return false;
    if (passed_over_by(entries, settled, settled, signer, at)) return false;
    const auto by = now.unlisted_by(signer, at);
    return !by || !settled.contains(*by);
  });
}

// Whether the removal at `at` counts as one in `trial` (the history with its
// own passing over added): by a signer it does not remove, and with none of
// the signers it removes listed after it.
bool stands_as_removal(const ReadEntry& removal, const ReplayedHistory& trial) {
  if (!trial.probe_counts) return false;
  const bool by_another = std::any_of(trial.probe_standing.begin(), trial.probe_standing.end(),
                                      [&](const Bytes& signer) { return !removal.removes->contains(signer); });
  return by_another && std::none_of(removal.removes->begin(), removal.removes->end(), [&](const Bytes& signer) {
           return trial.probe_listed_after.contains(signer);
         });
}

// The removals that count, and the history they give. In passes until one
// settles nothing more: each pass ranks the signers by their first listing
// in the history as the removals settled so far leave it (in the list's
// order for the signers one entry listed), and takes each open removal at
// the turn of its longest-listed signer. A removal tried against the same
// settled removals before is not tried again: its trial would end the same.
struct Settled {
  Removals removals;
  ReplayedHistory history;
};

// `replays` gets a record of every replay made.
Settled settle_removals(const std::vector<ReadEntry>& entries, const document::EntryAllowed& allowed,
                        std::vector<ReplayRecord>& replays) {
  std::map<std::size_t, std::optional<std::size_t>> open;  // removal -> settled removals at its last trial
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].removes && entries[i].update && !entries[i].never_counts) open.emplace(i, std::nullopt);
  }
  Verdicts verdicts;
  Settled out{{}, replay_history(entries, {}, {}, allowed, verdicts)};
  replays.push_back(record_of(entries, out.history, {}));
  Removals& settled = out.removals;
  for (bool settled_more = true; settled_more;) {
    settled_more = false;
    std::vector<std::tuple<std::size_t, std::size_t, Bytes>> by_listing;  // (first listed at, place, id)
    for (const auto& [id, changes] : out.history.listing) {
      by_listing.emplace_back(changes.front().at, changes.front().place, id);
    }
    std::sort(by_listing.begin(), by_listing.end());
    std::map<Bytes, std::size_t> rank;
    for (std::size_t k = 0; k < by_listing.size(); ++k) rank.emplace(std::get<2>(by_listing[k]), k);

    std::vector<std::pair<std::size_t, std::size_t>> turns;  // (rank of its signer, removal)
    for (const auto& [at, tried] : open) {
      if (tried == settled.size()) continue;
      std::size_t turn = by_listing.size();
      for (const Bytes& signer : entries[at].signers) {
        const auto r = rank.find(signer);
        if (r != rank.end() && !entries[at].removes->contains(signer)) turn = std::min(turn, r->second);
      }
      turns.emplace_back(turn, at);
    }
    std::sort(turns.begin(), turns.end());
    for (const auto& [turn, at] : turns) {
      open[at] = settled.size();
      if (!may_stand(entries, out.history, settled, at)) continue;
      Removals with = settled;
      with.insert(at);
      const ReplayedHistory trial = replay_history(entries, settled, with, allowed, verdicts, at);
      replays.push_back(record_of(entries, trial, with));
      if (!stands_as_removal(entries[at], trial)) continue;
      settled = std::move(with);
      open.erase(at);
      settled_more = true;
      out.history = replay_history(entries, settled, settled, allowed, verdicts);
      replays.push_back(record_of(entries, out.history, settled));
    }
  }
  return out;
}

SignersFromLog history_of(const std::vector<ReadEntry>& entries, const ReplayedHistory& replayed) {
  SignersFromLog out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!replayed.counts[i]) out.passed_over.insert(entries[i].log->hash);
  }
  for (const auto& [id, changes] : replayed.listing) {
    SignerFate& fate = out.signers[id];
    fate.current = changes.back().listed;
    fate.pubkey = replayed.keys.at(id);
    if (!fate.current) fate.removed_at = signed_time(*entries[changes.back().at].envelope);
  }
  return out;
}

}  // namespace

Answer answer_log(const std::vector<LogEntry>& merge_ordered, const document::EntryAllowed& allowed) {
  const std::vector<ReadEntry> entries = read_entries(merge_ordered);
  std::vector<ReplayRecord> replays;
  Settled settled = settle_removals(entries, allowed, replays);
  return Answer{history_of(entries, settled.history), std::move(replays)};
}

bool inert_in(const std::vector<ReplayRecord>& replays, const LogEntry& entry) {
  const Bytes identity(entry.root.bytes().begin(), entry.root.bytes().end());
  const ReadEntry read = read_entry(entry, identity);
  // A removal takes part in the settling itself; an unsigned entry stands by
  // its write rules alone; another identity's by the write rules.
  if (!read.envelope || !read.update || read.removes || read.unsigned_entry || !read.by_identity ||
      read.signers.empty()) {
    return false;
  }
  const MergeKey at{static_cast<std::uint64_t>(entry.time), entry.hash};
  return std::all_of(replays.begin(), replays.end(), [&](const ReplayRecord& replay) {
    return std::all_of(read.signers.begin(), read.signers.end(), [&](const Bytes& signer) {
      bool listed = false;
      if (const auto changes = replay.listing.find(signer); changes != replay.listing.end()) {
        for (const ReplayRecord::Change& change : changes->second) {
          if (!(change.at < at)) break;
          listed = change.listed;
        }
      }
      if (!listed) return true;
      return std::any_of(replay.removals.begin(), replay.removals.end(), [&](const ReplayRecord::Removal& removal) {
        return at < removal.at && removal.removes.contains(signer) &&
               (read.changes_control || (removal.keeps && !removal.keeps->contains(entry.hash)));
      });
    });
  });
}

}  // namespace velk::dashboard::identity_rule
