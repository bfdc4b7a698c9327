#include "velk/dashboard/signers_from_log.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include "velk/dashboard/identity_views.h"
#include "velk/dashboard/remembered_signers.h"
#include "velk/document/document.h"
#include "velk/document/editing/apply.h"
#include "velk/document/editing/update.h"

namespace velk::dashboard {

namespace {

using document::Hash;
using document::LogEntry;

// A signer id or key as the document holds it: bytes, or hex text.
std::optional<Bytes> id_bytes(const cbor::Value& element, std::string_view key) {
  auto text = cbor_map_text_or_hex(element, key);
  return text ? hex_decode(*text) : std::nullopt;
}

// The signers a state lists: id -> key.
std::map<Bytes, Bytes> listed_signers(const document::Document& state) {
  std::map<Bytes, Bytes> out;
  const cbor::Value* signers = state.get("signers");
  if (signers == nullptr || !signers->is_array()) return out;
  for (const auto& element : signers->as_array()) {
    if (!element.is_map()) continue;
    auto id = id_bytes(element, "signerId");
    if (!id || out.contains(*id)) continue;
    out.emplace(std::move(*id), id_bytes(element, "pubkey").value_or(Bytes{}));
  }
  return out;
}

// The signers of the identity (`root`) that signed an entry.
std::set<Bytes> entry_signers(const LogEntry& entry) {
  std::set<Bytes> out;
  if (!entry.signatures) return out;
  const Bytes identity(entry.root.bytes().begin(), entry.root.bytes().end());
  for (const auto& signature : *entry.signatures) {
    if (signature.uid == identity && signature.signer_id) out.insert(*signature.signer_id);
  }
  return out;
}

// The time an entry signed: its envelope's `time` when it is one the claim
// rule can compare, else 0.
std::int64_t signed_time(const document::Document& envelope) {
  const auto time = envelope.time();
  if (!time || *time > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
  return static_cast<std::int64_t>(*time);
}

// None when the removal carries no list: one written before removals
// listed what they keep.
std::optional<std::set<Hash>> kept_entries(const document::Document& envelope) {
  std::set<Hash> out;
  const cbor::Value* kept = envelope.get(kKeptEntries);
  if (kept == nullptr || !kept->is_array()) return std::nullopt;
  for (const auto& hash : kept->as_array()) {
    if (!hash.is_bytes()) continue;
    if (auto h = Hash::from_bytes(hash.as_bytes())) out.insert(*h);
  }
  return out;
}

struct Removal {
  Bytes signer;
  std::size_t at = 0;  // index in merge order
  Hash entry;          // the removing entry
  // None: a removal without a list keeps every entry of the signer that
  // sorts before it, as removals did before they listed what they keep, so
  // that the devices such a signer added stay.
  std::optional<std::set<Hash>> kept;
};

struct AddedBack {
  Bytes signer;
  std::size_t at = 0;
};

// One replay of the log, passing over what an earlier replay's removals say.
struct Replay {
  SignersFromLog history;
  std::vector<Removal> removals;
  std::vector<AddedBack> added_back;
};

// Whether `signer`'s entry at `at` stands after what an earlier replay
// found: not when a removal of the signer neither kept it nor was followed
// by an addition before it.
bool counts(const Replay& known, const Bytes& signer, const Hash& hash, std::size_t at) {
  for (const Removal& removal : known.removals) {
    if (removal.signer != signer || at == removal.at) continue;  // a signer may remove itself
    if (at < removal.at) {
      if (removal.kept && !removal.kept->contains(hash)) return false;
      continue;
    }
    const bool back = std::any_of(known.added_back.begin(), known.added_back.end(), [&](const AddedBack& a) {
      return a.signer == signer && a.at > removal.at && a.at < at;
    });
    if (!back) return false;
  }
  return true;
}

// The entries an earlier replay's removals say do not count; none at first.
using PassOver = std::function<bool(const LogEntry& entry, std::size_t at)>;

PassOver by_removals(const Replay& known) {
  return [&known](const LogEntry& entry, std::size_t at) {
    const std::set<Bytes> signers = entry_signers(entry);
    return !signers.empty() && std::none_of(signers.begin(), signers.end(), [&](const Bytes& signer) {
      return counts(known, signer, entry.hash, at);
    });
  };
}

Replay replay(const std::vector<LogEntry>& log, const PassOver& pass_over) {
  Replay out;
  if (log.empty()) return out;
  auto genesis = document::Document::from_cbor(log.front().cbor);
  if (!genesis) return out;
  document::Document state = std::move(genesis).value();
  std::map<Bytes, Bytes> listed = listed_signers(state);
  for (const auto& [id, key] : listed) out.history.signers[id] = SignerFate{true, key, 0};

  for (std::size_t i = 1; i < log.size(); ++i) {
    const LogEntry& entry = log[i];
    if (pass_over && pass_over(entry, i)) {
      out.history.passed_over.insert(entry.hash);
      continue;
    }
    auto envelope = document::Document::from_cbor(entry.cbor);
    if (!envelope) continue;
    const cbor::Value* raw = envelope->get("update");
    if (raw == nullptr) continue;
    auto update = document::parse_update(*raw);
    if (!update) continue;
    auto applied = document::apply_update(state.value(), update.value());
    if (!applied || !applied.value()) continue;  // a deletion leaves the state as it was
    auto next = document::Document::from_value(std::move(*applied.value()));
    if (!next) continue;
    state = std::move(next).value();

    std::map<Bytes, Bytes> now = listed_signers(state);
    for (const auto& [id, key] : listed) {
      if (now.contains(id)) continue;
      out.removals.push_back({id, i, entry.hash, kept_entries(envelope.value())});
      SignerFate& fate = out.history.signers[id];
      fate.current = false;
      fate.removed_at = signed_time(envelope.value());
    }
    for (const auto& [id, key] : now) {
      if (!listed.contains(id)) out.added_back.push_back({id, i});
      SignerFate& fate = out.history.signers[id];
      fate.current = true;
      fate.pubkey = key;
    }
    listed = std::move(now);
  }
  return out;
}

class IdentityLogRule final : public document::LogRule {
 public:
  std::set<Hash> passed_over(const std::vector<LogEntry>& merge_ordered) const override {
    return remembered_signers_from_log(merge_ordered)->passed_over;
  }

  // An edit that removes signers keeps their entries that count now.
  std::vector<std::pair<std::string, cbor::Value>> envelope_notes(const std::vector<LogEntry>& log,
                                                                  const document::Document& before,
                                                                  const document::Document* after) const override {
    if (after == nullptr) return {};
    std::set<Bytes> removed;
    const auto now = listed_signers(*after);
    for (const auto& [id, key] : listed_signers(before)) {
      if (!now.contains(id)) removed.insert(id);
    }
    if (removed.empty()) return {};
    const auto history = remembered_signers_from_log(log);
    cbor::Array kept;
    for (const LogEntry& entry : log) {
      if (history->passed_over.contains(entry.hash)) continue;
      const std::set<Bytes> signers = entry_signers(entry);
      if (std::any_of(signers.begin(), signers.end(), [&](const Bytes& s) { return removed.contains(s); })) {
        kept.push_back(cbor::Value::bytes(Bytes(entry.hash.bytes().begin(), entry.hash.bytes().end())));
      }
    }
    return {{kKeptEntries, cbor::Value::array(std::move(kept))}};
  }
};

}  // namespace

std::set<Bytes> signers_named_in_log(const std::vector<LogEntry>& merge_ordered) {
  std::set<Bytes> named;
  for (const auto& [id, fate] : replay(merge_ordered, {}).history.signers) named.insert(id);
  for (const auto& [id, fate] : remembered_signers_from_log(merge_ordered)->signers) named.insert(id);
  return named;
}

SignersFromLog signers_from_log(const std::vector<LogEntry>& merge_ordered) {
  // Which entries count depends on the removals, and the removals on which
  // entries count: replay until the entries passed over no longer change.
  // Two removals that each pass over the other (a removed device that dated
  // back a removal of its remover) make the replays alternate; then both
  // count, so that the removed device stays removed. Every device runs the
  // same steps over the same log, so every device ends the same.
  Replay known = replay(merge_ordered, PassOver{});
  std::optional<std::set<Hash>> before;  // passed over two replays ago
  for (std::size_t round = 0; round <= merge_ordered.size(); ++round) {
    Replay next = replay(merge_ordered, by_removals(known));
    if (next.history.passed_over == known.history.passed_over) return std::move(next.history);
    if (before == next.history.passed_over || round == merge_ordered.size()) {
      // The removals of both replays count, and the entries that make them;
      // the rest of what their signers wrote counts as for any removal.
      Replay both;
      for (const Replay* r : {&known, &next}) {
        both.removals.insert(both.removals.end(), r->removals.begin(), r->removals.end());
        both.added_back.insert(both.added_back.end(), r->added_back.begin(), r->added_back.end());
      }
      std::set<Hash> removing;
      for (const Removal& removal : both.removals) removing.insert(removal.entry);
      const PassOver by_both = by_removals(both);
      return std::move(replay(merge_ordered, [&](const LogEntry& entry, std::size_t at) {
                         return !removing.contains(entry.hash) && by_both(entry, at);
                       }).history);
    }
    before = std::move(known.history.passed_over);
    known = std::move(next);
  }
  return std::move(known.history);
}

std::shared_ptr<const document::LogRule> identity_log_rule() { return std::make_shared<IdentityLogRule>(); }

}  // namespace velk::dashboard
