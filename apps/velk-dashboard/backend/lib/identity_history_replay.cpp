#include "identity_history_replay.h"

#include <algorithm>
#include <utility>

#include "velk/document/editing/apply.h"

namespace velk::dashboard::identity_rule {

bool passed_over_by(const std::vector<ReadEntry>& entries, const Removals& removals, const Removals& counted,
                    const Bytes& signer, std::size_t at) {
  if (counted.contains(at)) return false;
  const ReadEntry& entry = entries[at];
  bool removed_after = false;
  for (auto removal = removals.upper_bound(at); removal != removals.end(); ++removal) {
    const ReadEntry& by = entries[*removal];
    if (!by.removes->contains(signer)) continue;
    // Any removal that keeps it keeps it: a second removal of a signer,
    // from a device that had not seen all of its work, loses nothing the
    // first kept.
    if (!entry.changes_control && std::binary_search(by.kept.begin(), by.kept.end(), at)) return false;
    removed_after = true;
  }
  return removed_after;
}

namespace {

// Whether the undecided removals `against` pass over `signer`'s signature on
// the entry at `at` in a trial: one of them after it removes the signer and
// keeps it not, and no removal of `removals` (those standing and the one
// tried) keeps it. What an undecided removal keeps holds nothing against
// the others: it may never stand (a thief's withheld removal of a stolen
// device keeping that device's removal of the phone does not keep it in
// the trial of the phone's removal of the other stolen device).
bool passed_over_in_trial(const std::vector<ReadEntry>& entries, const Removals& removals, const Removals& against,
                          const Bytes& signer, std::size_t at) {
  const ReadEntry& entry = entries[at];
  const auto keeps = [&](std::size_t by) {
    return !entry.changes_control && std::binary_search(entries[by].kept.begin(), entries[by].kept.end(), at);
  };
  const auto removes_after = [&](std::size_t by) { return by > at && entries[by].removes->contains(signer); };
  return std::any_of(against.begin(), against.end(), [&](std::size_t by) { return removes_after(by) && !keeps(by); }) &&
         std::none_of(removals.begin(), removals.end(), [&](std::size_t by) { return removes_after(by) && keeps(by); });
}

// The signers of `listed` that the update of `entry`, applied to `state`,
// leaves off the list (none where it does not apply).
std::set<Bytes> unlisted_by(const document::LogEntry& logged, const ReadEntry& entry, const document::Document& state,
                            const std::map<Bytes, Bytes>& listed) {
  std::set<Bytes> out;
  const std::optional<document::Update> update = read_update(logged, entry.update_at);
  if (!update) return out;
  auto applied = document::apply_update(state.value(), *update);
  if (!applied || !applied.value()) return out;
  auto after = document::Document::from_value(std::move(*applied.value()));
  if (!after) return out;
  const std::map<Bytes, Bytes> now = listed_signers(after.value());
  for (const auto& [id, key] : listed) {
    if (!now.contains(id)) out.insert(id);
  }
  return out;
}

// Folds the index of an entry that counted into the key of the states after it.
std::uint64_t after_counting(std::uint64_t key, std::size_t at) {
  std::uint64_t z = key + 0x9e3779b97f4a7c15ULL + static_cast<std::uint64_t>(at);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

std::vector<bool> trial_reading_up_to(const std::vector<ReadEntry>& entries, const Removals& removals,
                                      const Removals& against_removals, std::size_t at) {
  std::vector<bool> out;
  for (std::size_t i = 0; i <= at && i < entries.size(); ++i) {
    out.push_back(removals.contains(i));
    for (const Bytes& signer : entries[i].signers) {
      out.push_back(passed_over_by(entries, removals, {}, signer, i));
      out.push_back(passed_over_in_trial(entries, removals, against_removals, signer, i));
    }
  }
  return out;
}

ReplayedHistory replay_history(const ReadLog& log, const Removals& counted, const Removals& removals,
                               const document::EntryAllowed& allowed, Verdicts& verdicts, const Removals& probed,
                               const Removals& against_removals, bool probe_by_removals) {
  const std::vector<ReadEntry>& entries = log.entries();
  ReplayedHistory out;
  out.counts.assign(entries.size(), false);
  if (entries.empty() || !log.genesis()) return out;
  out.counts[0] = true;
  document::Document state = *log.genesis();
  std::uint64_t state_key = 0;  // of the entries that counted so far
  std::map<Bytes, Bytes> listed = listed_signers(state);
  for (const auto& [id, key] : listed) {
    out.listing[id].push_back({0, true, place_in_list(state, id)});
  }
  // The signers listed, in a trial, only by entries whose every signature
  // that counts there the undecided removals pass over (or by such signers):
  // their take-offs and removals, but for those of `removals`, count for
  // nothing there, as those the undecided removals pass over themselves.
  // Else a key two stolen devices listed together would take off the
  // signer of each honest removal tried while the other is undecided.
  std::set<Bytes> listed_by_passed_over;

  (void)log.walk([&](std::size_t i, const document::LogEntry& logged) {
    const ReadEntry& entry = entries[i];
    if (!entry.has_update) return;
    const bool forced = counted.contains(i);
    if (!forced && entry.never_counts) return;
    const bool probed_here = probed.contains(i);
    std::set<Bytes> standing;
    if (entry.by_identity) {
      // Whether it takes a listed signer but `signer` off: by naming it, or
      // by writing over the list without its listing (a $set that only adds
      // takes nobody off).
      const std::set<Bytes> written_off = entry.writes_over_signers ? unlisted_by(logged, entry, state, listed)
                                                                    : std::set<Bytes>{};
      const auto takes_off_other_than = [&](const Bytes& signer) {
        const auto other = [&](const Bytes& id) { return id != signer; };
        return (entry.removes && std::any_of(entry.removes->begin(), entry.removes->end(), other)) ||
               std::any_of(written_off.begin(), written_off.end(), other);
      };
      const bool takes_off = entry.takes_off || !written_off.empty();
      std::set<Bytes> by_removals;  // its signers as `removals` alone leave them
      for (const Bytes& signer : entry.signers) {
        if (!listed.contains(signer) || passed_over_by(entries, removals, counted, signer, i)) continue;
        by_removals.insert(signer);
        // A key's take-off of itself alone takes nothing from the others:
        // blocked, a retired device's key would stay listed in the trials.
        const bool blocked =
            passed_over_in_trial(entries, removals, against_removals, signer, i) ||
            (!removals.contains(i) && takes_off_other_than(signer) && listed_by_passed_over.contains(signer));
        if (!(takes_off && blocked)) standing.insert(signer);
      }
      if (probed_here) out.probes[i].standing = probe_by_removals ? by_removals : standing;
      if (standing.empty() && !forced && !entry.unsigned_entry) return;
    }
    // Its update, read again here where it was found: the same bytes as
    // when it was read (ReadLog::walk), so it reads as it did then. The rest
    // of its envelope only for a verdict not found yet: the replays of one
    // answer apply an entry again and again, and its notes may be long (a
    // keep list).
    const std::optional<document::Update> update = read_update(logged, entry.update_at);
    if (!update) return;
    // The state it gives; none for a deletion.
    auto applied = document::apply_update(state.value(), *update);
    std::optional<document::Document> next;
    if (applied && applied.value()) {
      auto doc = document::Document::from_value(std::move(*applied.value()));
      if (doc) next = std::move(doc).value();
    }
    if (!applied || (applied.value() && !next)) return;
    const document::Document* after = next ? &*next : nullptr;
    if (!forced) {
      const auto [verdict, fresh] = verdicts.try_emplace({i, state_key}, false);
      if (fresh) {
        const auto envelope = document::Document::from_cbor(logged.cbor);
        verdict->second =
            envelope && allowed(document::PlacedEntry{logged, envelope.value(), *update, state, after});
      }
      if (!verdict->second) return;
      // No entry leaves the identity without a signer: nobody could add one back.
      if (after != nullptr && listed_signers(*after).empty()) return;
    }
    out.counts[i] = true;
    state_key = after_counting(state_key, i);
    if (after != nullptr) {
      state = std::move(*next);
      std::map<Bytes, Bytes> now = listed_signers(state);
      const bool on_passed_over =
          !standing.empty() && std::all_of(standing.begin(), standing.end(), [&](const Bytes& signer) {
            return listed_by_passed_over.contains(signer) ||
                   passed_over_in_trial(entries, removals, against_removals, signer, i);
          });
      for (const auto& [id, key] : listed) {
        if (!now.contains(id)) {
          out.listing[id].push_back({i, false, 0});
          listed_by_passed_over.erase(id);
        }
      }
      for (const auto& [id, key] : now) {
        if (listed.contains(id)) continue;
        out.listing[id].push_back({i, true, place_in_list(state, id)});
        if (on_passed_over) listed_by_passed_over.insert(id);
      }
      listed = std::move(now);
    }
    if (probed_here) {
      ReplayedHistory::Probe& found = out.probes[i];
      found.counts = true;
      for (const auto& [id, key] : listed) found.listed_after.insert(id);
    }
  });
  return out;
}

}  // namespace velk::dashboard::identity_rule
