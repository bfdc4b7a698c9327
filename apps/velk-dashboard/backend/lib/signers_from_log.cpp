#include "velk/dashboard/signers_from_log.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The signers an entry removes when that is all it does; none when it
// removes nobody or does more (adds a signer, changes a key or another
// field, deletes or restores).
using RemovesOnly = std::optional<std::set<Bytes>>;

RemovesOnly removes_only(const document::Document& before, const document::Document& after) {
  const cbor::Value* was = before.get("signers");
  const cbor::Value* is = after.get("signers");
  if (was == nullptr || !was->is_array() || is == nullptr || !is->is_array()) return std::nullopt;
  document::Document rest_before = before;
  document::Document rest_after = after;
  rest_before.set("signers", cbor::Value::null());
  rest_after.set("signers", cbor::Value::null());
  if (!(rest_before.value() == rest_after.value())) return std::nullopt;
  const std::map<Bytes, Bytes> now = listed_signers(after);
  std::set<Bytes> removed;
  for (const auto& [id, key] : listed_signers(before)) {
    if (!now.contains(id)) removed.insert(id);
  }
  if (removed.empty()) return std::nullopt;
  // The list that stays is the old one without the removed signers, element
  // for element: nothing else of it may change along with the removal.
  cbor::Array staying;
  for (const auto& element : was->as_array()) {
    auto id = element.is_map() ? id_bytes(element, "signerId") : std::nullopt;
    if (!id || !removed.contains(*id)) staying.push_back(element);
  }
  if (!(cbor::Value::array(std::move(staying)) == *is)) return std::nullopt;
  return removed;
}

// Whether an update can change nothing but the signer list, so that a
// passed-over entry is worth applying on trial to see what it removes.
bool touches_only_signers(const document::Update& update) {
  if (update.is_delete || update.is_restore) return false;
  const auto signers_path = [](const std::string& path) { return path == "signers" || path.starts_with("signers."); };
  const auto only_signers = [&](const auto& paths) {
    return std::all_of(paths.begin(), paths.end(), [&](const auto& entry) { return signers_path(entry.first); });
  };
  return std::all_of(update.unset.begin(), update.unset.end(), signers_path) && only_signers(update.set) &&
         only_signers(update.inc) && only_signers(update.push) && only_signers(update.pull) &&
         only_signers(update.pull_all) && only_signers(update.add_to_set);
}

// Whether an update touches any of `fields` (or a path below one). A
// restore applies its other operators too, so its flag is no exception.
bool touches(const document::Update& update, std::initializer_list<std::string_view> fields) {
  const auto under = [&](const std::string& path) {
    return std::any_of(fields.begin(), fields.end(), [&](std::string_view field) {
      return path == field ||
             (path.starts_with(field) && (path[field.size()] == '.' || path[field.size()] == '['));
    });
  };
  const auto any_under = [&](const auto& paths) {
    return std::any_of(paths.begin(), paths.end(), [&](const auto& entry) { return under(entry.first); });
  };
  return std::any_of(update.unset.begin(), update.unset.end(), under) || any_under(update.set) ||
         any_under(update.inc) || any_under(update.push) || any_under(update.pull) || any_under(update.pull_all) ||
         any_under(update.add_to_set);
}

// The fields that decide who may change the document: its signer list, its
// write rules, its parent (whose child rules would judge it) and its type
// (the program reads signers only from an identity).
bool touches_control(const document::Update& update) {
  return touches(update, {"signers", "write", "parent", "_type"});
}

// Only the identity itself changes who may sign for it or write it: an
// entry another identity wrote (its envelope's `uid`) that touches those
// fields never counts, whatever the write rules let it do.
constexpr const char* kControlByAnother = "only the identity itself changes its signers, write rules, parent or type";

bool control_by_another(const LogEntry& entry, const document::Document& envelope,
                        const std::optional<document::Update>& update) {
  const Bytes identity(entry.root.bytes().begin(), entry.root.bytes().end());
  return update && touches_control(*update) && envelope.uid().value_or(Bytes{}) != identity;
}

// Whether an entry touches a control field other than the signer list.
bool changes_more_than_signers(const LogEntry& entry) {
  auto envelope = document::Document::from_cbor(entry.cbor);
  const cbor::Value* raw = envelope ? envelope->get("update") : nullptr;
  if (raw == nullptr) return false;
  auto update = document::parse_update(*raw);
  return update && touches(update.value(), {"write", "parent", "_type"});
}

struct Removal {
  Bytes signer;
  std::size_t at = 0;        // of the removing entry, in merge order
  std::set<Bytes> removers;  // the signers that signed that entry
  // None: a removal without a list keeps every entry of the signer that
  // sorts before it, as removals did before they listed what they keep, so
  // that the devices such a signer added stay.
  std::optional<std::set<Hash>> kept;
};

struct AddedBack {
  Bytes signer;
  std::size_t at = 0;
};

// One replay of the log, passing over the entries given.
struct Replay {
  SignersFromLog history;
  std::vector<Removal> removals;
  std::vector<AddedBack> added_back;
  // Signer -> the index after which it was first listed (0: by the genesis).
  std::map<Bytes, std::size_t> first_listed;
  // By index in merge order; for a passed-over entry what it would have
  // removed where it stands.
  std::vector<RemovesOnly> removes_only;
  // The entries the store's checks refused where they stand (by index).
  std::set<std::size_t> refused;
};

// The removal that passes over `signer`'s entry at `at` in what `known`
// found, or none when the entry stands for that signer. An entry stands when
// the removal kept it and it sorts before the removal, or the signer was
// added back before it. Otherwise it stands only when all it does is remove
// signers of the entry that removed its own signer: a signer leaving (the
// entry removes itself), or two signers removing each other, each before it
// heard of the other's removal or dating its own back. Anything more in such
// an entry (another signer removed, one added, another field) would let a
// removed device with its key change the identity, so the whole entry is
// passed over, its removals too.
const Removal* passing_over(const Replay& known, const Bytes& signer, const Hash& hash, std::size_t at) {
  const RemovesOnly& removes = known.removes_only[at];
  const auto answers = [&](const Removal& removal) {
    return removes && std::includes(removal.removers.begin(), removal.removers.end(), removes->begin(), removes->end());
  };
  for (const Removal& removal : known.removals) {
    if (removal.signer != signer) continue;
    if (at < removal.at && (!removal.kept || removal.kept->contains(hash))) continue;
    if (at > removal.at) {
      const bool back = std::any_of(known.added_back.begin(), known.added_back.end(), [&](const AddedBack& a) {
        return a.signer == signer && a.at > removal.at && a.at < at;
      });
      if (back) continue;
    }
    if (!answers(removal)) return &removal;
  }
  return nullptr;
}

// The removals (their entries' indices) that pass over the entry at `at`,
// or none when it counts, which it does when it stands for one of its
// signers. A signer never listed before the entry in `listing` (a key only
// a passed-over entry added) passes it over by itself: the empty set.
std::optional<std::set<std::size_t>> passed_over_by(const Replay& known, const Replay& listing, const LogEntry& entry,
                                                    std::size_t at) {
  const std::set<Bytes> signers = entry_signers(entry);
  // An entry not yet signed (one on trial before this device signs it) is
  // judged by the write rules, not here.
  if (signers.empty()) return std::nullopt;
  std::set<std::size_t> by;
  for (const Bytes& signer : signers) {
    const auto first = listing.first_listed.find(signer);
    if (first == listing.first_listed.end() || first->second >= at) continue;
    const Removal* removal = passing_over(known, signer, entry.hash, at);
    if (removal == nullptr) return std::nullopt;
    by.insert(removal->at);
  }
  return by;
}

// An entry of the log as every replay of one answer reads it, decoded once:
// an answer replays the log several times.
struct ReadEntry {
  std::optional<document::Document> envelope;  // the document itself for the genesis
  std::optional<document::Update> update;       // none when the envelope holds no readable one
  bool never_counts = false;                    // control_by_another
  // A removal written without a list of what it keeps, read as keeping
  // nothing: the removed signer's entries before it would have made the
  // store's checks refuse it.
  bool keeps_nothing = false;
};

std::vector<ReadEntry> read_entries(const std::vector<LogEntry>& log) {
  std::vector<ReadEntry> out(log.size());
  for (std::size_t i = 0; i < log.size(); ++i) {
    auto envelope = document::Document::from_cbor(log[i].cbor);
    if (!envelope) continue;
    out[i].envelope = std::move(envelope).value();
    if (i == 0) continue;
    const cbor::Value* raw = out[i].envelope->get("update");
    if (raw == nullptr) continue;
    if (auto update = document::parse_update(*raw)) out[i].update = std::move(update).value();
    out[i].never_counts = control_by_another(log[i], *out[i].envelope, out[i].update);
  }
  return out;
}

// `read`: the log's entries decoded (read_entries). `allowed`: none to apply
// every entry not in `pass_over`; else an entry it refuses where it stands
// is passed over too (and listed in `refused`).
Replay replay(const std::vector<LogEntry>& log, const std::vector<ReadEntry>& read,
              const std::set<std::size_t>& pass_over, const document::EntryAllowed* allowed) {
  Replay out;
  out.removes_only.resize(log.size());
  if (log.empty() || !read.front().envelope) return out;
  document::Document state = *read.front().envelope;
  std::map<Bytes, Bytes> listed = listed_signers(state);
  for (const auto& [id, key] : listed) {
    out.history.signers[id] = SignerFate{true, key, 0};
    out.first_listed.emplace(id, 0);
  }

  for (std::size_t i = 1; i < log.size(); ++i) {
    const LogEntry& entry = log[i];
    const std::optional<document::Document>& envelope = read[i].envelope;
    const std::optional<document::Update>& update = read[i].update;
    bool passed = pass_over.contains(i);
    // Applied when it may count (to judge it, and to step on), or when it is
    // passed over but may be only a removal (to see what it removes).
    bool readable = false;
    std::optional<document::Document> next;  // none: a deletion leaves the state as it was
    if (update && (!passed || touches_only_signers(*update))) {
      if (auto applied = document::apply_update(state.value(), *update)) {
        readable = true;
        if (applied.value()) {
          auto doc = document::Document::from_value(std::move(*applied.value()));
          if (doc) next = std::move(doc).value();
          readable = doc.ok();
        }
      }
    }
    if (!passed && allowed != nullptr) {
      const bool taken = readable && (*allowed)(document::PlacedEntry{entry, *envelope, *update, state,
                                                                      update->is_restore || !next ? nullptr : &*next});
      if (!taken) {
        passed = true;
        out.refused.insert(i);
      }
    }
    if (passed) out.history.passed_over.insert(entry.hash);
    if (!next) continue;
    out.removes_only[i] = removes_only(state, *next);
    if (passed) continue;
    state = std::move(*next);

    std::map<Bytes, Bytes> now = listed_signers(state);
    for (const auto& [id, key] : listed) {
      if (now.contains(id)) continue;
      out.removals.push_back(
          {id, i, entry_signers(entry), read[i].keeps_nothing ? std::set<Hash>{} : kept_entries(*envelope)});
      SignerFate& fate = out.history.signers[id];
      fate.current = false;
      fate.removed_at = signed_time(*envelope);
    }
    for (const auto& [id, key] : now) {
      if (!listed.contains(id)) out.added_back.push_back({id, i});
      out.first_listed.emplace(id, i);
      SignerFate& fate = out.history.signers[id];
      fate.current = true;
      fate.pubkey = key;
    }
    listed = std::move(now);
  }
  return out;
}

// The entries the signer rule passes over, settled with those of `forced`
// passed over whatever it finds. Of `forced`, only those the rule itself
// passes over are in the answer.
std::set<std::size_t> signer_rule_passes(const std::vector<LogEntry>& merge_ordered,
                                         const std::vector<ReadEntry>& read, const std::set<std::size_t>& forced) {
  const auto by_rule = [&](const std::set<std::size_t>& passed,
                           const std::map<std::size_t, std::set<std::size_t>>& failing) {
    std::set<std::size_t> out;
    for (const std::size_t i : passed) {
      if (!forced.contains(i) || failing.contains(i)) out.insert(i);
    }
    return out;
  };
  // Which entries count depends on the removals, and the removals on which
  // entries count: replay until the entries passed over no longer change.
  // Every device runs the same steps over the same log, so every device
  // ends the same, in whatever order the entries arrived.
  std::set<std::size_t> passed = forced;
  // Entries passed over for good: each passed over only by another of them,
  // or forced.
  std::set<std::size_t> standoff = forced;
  for (std::size_t round = 0;; ++round) {
    Replay known = replay(merge_ordered, read, passed, nullptr);
    std::set<std::size_t> removed_newly;  // failing as `known` alone finds, counted in it
    for (std::size_t i = 1; i < merge_ordered.size(); ++i) {
      if (!passed.contains(i) && passed_over_by(known, known, merge_ordered[i], i)) removed_newly.insert(i);
    }
    // An entry counts only when one of its signers was listed before it (and
    // no removal passes it over): a key that only an entry now failing added
    // is listed nowhere, so what it wrote fails too.
    std::set<std::size_t> tentative = passed;
    tentative.insert(removed_newly.begin(), removed_newly.end());
    // The same replay as `known` when nothing newly fails.
    std::optional<Replay> other;
    if (tentative != passed) other = replay(merge_ordered, read, tentative, nullptr);
    const Replay& listing = other ? *other : known;
    std::map<std::size_t, std::set<std::size_t>> failing;  // entry -> removals passing it over
    std::set<std::size_t> newly;                          // failing and counted in `known`
    for (std::size_t i = 1; i < merge_ordered.size(); ++i) {
      auto by = passed_over_by(known, listing, merge_ordered[i], i);
      if (!by) continue;
      if (!passed.contains(i)) newly.insert(i);
      failing.emplace(i, std::move(*by));
    }
    std::set<std::size_t> next = standoff;
    bool waited = false;
    for (const auto& [i, by] : failing) {
      // Passed over only by removals that are themselves found not to count
      // (a removed device's backdated entry that removed its remover, say):
      // the entry waits a round, as those removals may go.
      // An entry none of whose signers was listed before it fails at once.
      const bool waits = newly.contains(i) && !by.empty() &&
                         std::all_of(by.begin(), by.end(), [&](std::size_t removal) {
                           return removal != i && newly.contains(removal);
                         });
      if (waits) {
        waited = true;
      } else {
        next.insert(i);
      }
    }
    if (next == passed && waited) {
      // Every entry newly found not to count waits on another such entry
      // (two signers' entries each removing the other and doing more): none
      // of them counts.
      standoff.insert(newly.begin(), newly.end());
      next.insert(newly.begin(), newly.end());
    }
    if (next == passed) return by_rule(passed, failing);
    if (round == merge_ordered.size()) {
      // No settled answer: nothing in doubt counts.
      next.insert(passed.begin(), passed.end());
      for (const std::size_t i : next) failing.try_emplace(i);
      return by_rule(next, failing);
    }
    passed = std::move(next);
  }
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
    const cbor::Value* raw = envelope->get("update");
    std::optional<document::Update> update;
    if (raw != nullptr) {
      if (auto parsed = document::parse_update(*raw)) update = std::move(parsed).value();
    }
    if (!control_by_another(entry, envelope.value(), update)) return std::nullopt;
    return std::string(kControlByAnother);
  }

  // An edit that removes signers keeps their entries that count now.
  std::vector<std::pair<std::string, cbor::Value>> envelope_notes(const std::vector<LogEntry>& log,
                                                                  const document::EntryAllowed& allowed,
                                                                  const document::Document& before,
                                                                  const document::Document* after) const override {
    if (after == nullptr) return {};
    std::set<Bytes> removed;
    const auto now = listed_signers(*after);
    for (const auto& [id, key] : listed_signers(before)) {
      if (!now.contains(id)) removed.insert(id);
    }
    if (removed.empty()) return {};
    const auto history = remembered_signers_from_log(log, allowed);
    cbor::Array kept;
    for (const LogEntry& entry : log) {
      if (history->passed_over.contains(entry.hash)) continue;
      // Not a change of the write rules, parent or type: a signer about to
      // be removed could have made one to stand against its removal.
      if (changes_more_than_signers(entry)) continue;
      const std::set<Bytes> signers = entry_signers(entry);
      if (std::any_of(signers.begin(), signers.end(), [&](const Bytes& s) { return removed.contains(s); })) {
        kept.push_back(cbor::Value::bytes(Bytes(entry.hash.bytes().begin(), entry.hash.bytes().end())));
      }
    }
    return {{kKeptEntries, cbor::Value::array(std::move(kept))}};
  }
};

}  // namespace

std::set<Bytes> signers_named_in_log(const std::vector<LogEntry>& merge_ordered,
                                     const document::EntryAllowed& allowed) {
  std::set<Bytes> named;
  for (const auto& [id, fate] : replay(merge_ordered, read_entries(merge_ordered), {}, nullptr).history.signers) {
    named.insert(id);
  }
  for (const auto& [id, fate] : remembered_signers_from_log(merge_ordered, allowed)->signers) named.insert(id);
  return named;
}

namespace {

// A removal written without a list of what it keeps (as an earlier Velk
// wrote them) by a signer of the identity.
bool listless_removal(const std::vector<LogEntry>& log, const std::vector<ReadEntry>& read, std::size_t i) {
  const ReadEntry& entry = read[i];
  return entry.update && touches(*entry.update, {"signers"}) && !kept_entries(*entry.envelope) &&
         !entry_signers(log[i]).empty();
}

// The entries whose standing differs between the rounds given.
std::set<Hash> flipped(const std::vector<std::set<Hash>>& rounds) {
  std::map<Hash, std::size_t> times;
  for (const auto& passed : rounds) {
    for (const Hash& h : passed) ++times[h];
  }
  std::set<Hash> out;
  for (const auto& [h, n] : times) {
    if (n != rounds.size()) out.insert(h);
  }
  return out;
}

}  // namespace

SignersFromLog signers_from_log(const std::vector<LogEntry>& merge_ordered, const document::EntryAllowed& allowed) {
  // In rounds: the signer rule, with the entries the store's checks refused
  // last round left out; then the checks of every other entry against the
  // state the entries that count give, in one replay; until the entries
  // refused no longer change. An entry refused only because of what another
  // refused entry did (a removal, a key it added) is judged again without
  // it, so nothing counts that only an entry out of the history let in.
  // Should the rounds come back to an earlier answer instead, every entry
  // whose standing differed between them is in doubt, and none counts.
  // Once settled, a removal written without a keep list that the checks
  // still refuse is read as keeping none of the removed signer's entries
  // (a removal stands against them), and the rounds start again.
  std::vector<ReadEntry> read = read_entries(merge_ordered);
  std::set<std::size_t> never;
  for (std::size_t i = 1; i < read.size(); ++i) {
    if (read[i].never_counts) never.insert(i);
  }
  const auto round_of = [&](const std::set<std::size_t>& refused, std::set<std::size_t> doubt) {
    doubt.insert(refused.begin(), refused.end());
    doubt.insert(never.begin(), never.end());
    std::set<std::size_t> passed = signer_rule_passes(merge_ordered, read, doubt);
    passed.insert(never.begin(), never.end());
    return passed;
  };
  std::set<std::size_t> refused;
  std::vector<std::set<std::size_t>> refused_seen;
  std::vector<std::set<Hash>> passed_seen;
  for (std::size_t round = 0;; ++round) {
    Replay judged = replay(merge_ordered, read, round_of(refused, {}), &allowed);
    if (judged.refused == refused) {
      bool stricter = false;
      for (const std::size_t i : judged.refused) {
        if (read[i].keeps_nothing || !listless_removal(merge_ordered, read, i)) continue;
        read[i].keeps_nothing = true;
        stricter = true;
      }
      if (!stricter) return std::move(judged.history);
      refused.clear();
      refused_seen.clear();
      passed_seen.clear();
      continue;
    }
    refused_seen.push_back(refused);
    passed_seen.push_back(judged.history.passed_over);
    const auto again = std::find(refused_seen.begin(), refused_seen.end(), judged.refused);
    if (again != refused_seen.end() || round >= 2 * merge_ordered.size()) {
      const std::size_t from = again != refused_seen.end() ? static_cast<std::size_t>(again - refused_seen.begin()) : 0;
      const std::set<Hash> in_doubt =
          flipped(std::vector<std::set<Hash>>(passed_seen.begin() + static_cast<std::ptrdiff_t>(from), passed_seen.end()));
      std::set<std::size_t> doubt;
      for (std::size_t i = 1; i < merge_ordered.size(); ++i) {
        if (in_doubt.contains(merge_ordered[i].hash)) doubt.insert(i);
      }
      // What the checks refuse with every entry in doubt left out is out
      // too, and the signer rule settled again without it (a key only it
      // added signs nothing that counts), until they refuse nothing more.
      for (;;) {
        std::set<std::size_t> passed = round_of(refused, doubt);
        passed.insert(doubt.begin(), doubt.end());
        Replay last = replay(merge_ordered, read, passed, &allowed);
        if (last.refused.empty()) return std::move(last.history);
        doubt.insert(last.refused.begin(), last.refused.end());
      }
    }
    refused = std::move(judged.refused);
  }
}

std::shared_ptr<const document::LogRule> identity_log_rule() { return std::make_shared<IdentityLogRule>(); }

}  // namespace velk::dashboard
