#include "velk/dashboard/signers_from_log.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "identity_history_replay.h"
#include "identity_log_entry.h"
#include "velk/dashboard/remembered_signers.h"
#include "velk/document/document.h"
#include "velk/document/editing/apply.h"
#include "velk/document/editing/update.h"

namespace velk::dashboard {

namespace {

using document::Hash;
using document::LogEntry;
using identity_rule::ReadEntry;
using identity_rule::Removals;
using identity_rule::ReplayedHistory;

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
    if (identity_rule::passed_over_by(entries, settled, settled, signer, at)) return false;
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

Settled settle_removals(const std::vector<ReadEntry>& entries, const document::EntryAllowed& allowed) {
  std::map<std::size_t, std::optional<std::size_t>> open;  // removal -> settled removals at its last trial
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].removes && entries[i].update && !entries[i].never_counts) open.emplace(i, std::nullopt);
  }
  identity_rule::Verdicts verdicts;
  Settled out{{}, identity_rule::replay_history(entries, {}, {}, allowed, verdicts)};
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
      const ReplayedHistory trial = identity_rule::replay_history(entries, settled, with, allowed, verdicts, at);
      if (!stands_as_removal(entries[at], trial)) continue;
      settled = std::move(with);
      open.erase(at);
      settled_more = true;
      out.history = identity_rule::replay_history(entries, settled, settled, allowed, verdicts);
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
    if (!fate.current) fate.removed_at = identity_rule::signed_time(*entries[changes.back().at].envelope);
  }
  return out;
}

cbor::Value bytes_value(std::span<const std::uint8_t> bytes) {
  return cbor::Value::bytes(Bytes(bytes.begin(), bytes.end()));
}

class IdentityLogRule final : public document::LogRule {
 public:
  std::set<Hash> passed_over(const std::vector<LogEntry>& merge_ordered,
                             const document::EntryAllowed& allowed) const override {
    return remembered_signers_from_log(merge_ordered, allowed)->passed_over;
  }

  std::optional<std::string> never_counts(const LogEntry& entry) const override {
    auto envelope = document::Document::from_cbor(entry.cbor);
    if (!envelope) return std::nullopt;
    std::optional<document::Update> update;
    if (const cbor::Value* raw = envelope->get("update")) {
      if (auto parsed = document::parse_update(*raw)) update = std::move(parsed).value();
    }
    return identity_rule::never_counts(entry, envelope.value(), update);
  }

  // An edit that removes signers names them, and keeps their entries that
  // count here now (of which the rule keeps none that changes the write
  // rules, the parent or the type).
  std::vector<std::pair<std::string, cbor::Value>> envelope_notes(const std::vector<LogEntry>& log,
                                                                  const document::EntryAllowed& allowed,
                                                                  const document::Document& before,
                                                                  const document::Document* after) const override {
    if (after == nullptr) return {};
    const auto now = identity_rule::listed_signers(*after);
    std::set<Bytes> removed;
    for (const auto& [id, key] : identity_rule::listed_signers(before)) {
      if (!now.contains(id)) removed.insert(id);
    }
    if (removed.empty()) return {};
    const auto history = remembered_signers_from_log(log, allowed);
    const std::vector<ReadEntry> entries = identity_rule::read_entries(log);
    cbor::Array kept;
    for (const ReadEntry& entry : entries) {
      if (history->passed_over.contains(entry.log->hash)) continue;
      const std::set<Bytes> signers = identity_rule::identity_signers_of(*entry.log);
      if (std::any_of(signers.begin(), signers.end(), [&](const Bytes& s) { return removed.contains(s); })) {
        kept.push_back(bytes_value(entry.log->hash.bytes()));
      }
    }
    cbor::Array named;
    for (const Bytes& id : removed) named.push_back(cbor::Value::bytes(id));
    return {{kRemovedSigners, cbor::Value::array(std::move(named))}, {kKeptEntries, cbor::Value::array(std::move(kept))}};
  }
};

}  // namespace

SignersFromLog signers_from_log(const std::vector<LogEntry>& merge_ordered, const document::EntryAllowed& allowed) {
  const std::vector<ReadEntry> entries = identity_rule::read_entries(merge_ordered);
  return history_of(entries, settle_removals(entries, allowed).history);
}

std::set<Bytes> signers_named_in_log(const std::vector<LogEntry>& merge_ordered,
                                     const document::EntryAllowed& allowed) {
  std::set<Bytes> named;
  for (const auto& [id, fate] : remembered_signers_from_log(merge_ordered, allowed)->signers) named.insert(id);
  // Every entry applied where it stands, whatever its standing.
  const std::vector<ReadEntry> entries = identity_rule::read_entries(merge_ordered);
  if (entries.empty() || !entries.front().envelope) return named;
  document::Document state = *entries.front().envelope;
  for (const ReadEntry& entry : entries) {
    if (entry.update) {
      auto applied = document::apply_update(state.value(), *entry.update);
      if (applied && applied.value()) {
        if (auto doc = document::Document::from_value(std::move(*applied.value()))) state = std::move(doc).value();
      }
    }
    for (const auto& [id, key] : identity_rule::listed_signers(state)) named.insert(id);
  }
  return named;
}

std::shared_ptr<const document::LogRule> identity_log_rule() { return std::make_shared<IdentityLogRule>(); }

}  // namespace velk::dashboard
