#include "velk/document/store_ops/inject.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "log_replay.h"
#include "merge_run.h"
#include "peer_charge.h"
#include "refusal_notes.h"
#include "reply_lifting.h"
#include "ruled_merge.h"
#include "ruled_verdict.h"
#include "support.h"
#include "velk/document/editing/update.h"
#include "velk/document/editing/validator.h"
#include "velk/document/hex.h"
#include "velk/document/store_ops/render_handover.h"

namespace velk::document {

namespace {

using store_detail::changed_since_check;
using store_detail::held_identity_document;
using store_detail::identity_document_of;
using store_detail::mark_unknown_signer;
using store_detail::noted;
using store_detail::roots_that_lift;
using store_detail::signatures_digest;

Result<Bytes, StoreError> claim_of(const Document& doc) {
  const auto time = static_cast<std::int64_t>(doc.time().value_or(0));
  Result<Bytes, CborError> payload = Bytes{};
  if (doc.get("prev")) {
    // verify_signatures refuses an entry without a usable prev first.
    payload = signing_payload(Intent::edit(doc.root().value_or(*doc.prev()), time));
  } else {
    auto type = doc.doc_type();
    if (!type) return err(StoreError(StoreError::MissingField{"_type"}));
    payload = signing_payload(Intent::create(*type, time));
  }
  if (!payload) return err(StoreError(std::move(payload).error()));
  return std::move(payload).value();
}

Result<InjectOutcome, StoreError> store_genesis(const DocumentStore& store, const Hash& hash,
                                                const Document& doc, const SyncItem& item,
                                                const Bytes& luid, std::uint64_t now,
                                                std::vector<RenderOp>& ops) {
  const auto type = doc.doc_type();
  if (!type) return InjectOutcome::rejected("genesis missing _type");
  // Its signed time starts the history a log rule reads (the identity's
  // signers): without one, each device would date it by its arrival.
  const auto rule = store.log_rule(*type);
  if (rule && !store_detail::usable_time(doc.time())) return InjectOutcome::refused("entry without a usable time");
  if (rule) {
    const LogEntry entry{hash, std::nullopt, hash, type, static_cast<std::int64_t>(doc.time().value_or(0)), 0,
                         item.data, item.signatures};
    if (auto why = rule->never_counts(entry)) return InjectOutcome::refused(std::move(*why));
  }
  auto schema_ok = store.validate_schema(*type, doc.value());
  if (!schema_ok) {
    if (auto* schema = schema_ok.error().as<StoreError::SchemaValidation>()) {
      return InjectOutcome::rejected(fmt::format(
          "inbound genesis schema validation failed: {} error(s)", schema->errors.size()));
    }
    // A check that could not run proves nothing: the entry is not taken.
    return InjectOutcome::rejected(
        fmt::format("inbound genesis schema check failed: {}", schema_ok.error().display()));
  }
  const Bytes uid = doc.uid().value_or(Bytes{});
  if (const auto parent = doc.parent()) {
    // Its parent's genuine copy may come yet: the child waits for it without
    // holding a cursor.
    auto refused = store.persistence->is_refused(*parent);
    VELK_STORE_TRY(refused);
    if (refused.value()) {
      return InjectOutcome::refused(fmt::format("child of refused parent {}", parent->hex()), *parent);
    }
    auto violations = validate_write(nullptr, &doc.value(), cbor::Value::map(), uid,
                                     store_detail::write_context(store));
    if (!violations.empty()) {
      return InjectOutcome::rejected(
          fmt::format("child-doc validation failed: {} error(s)", violations.size()));
    }
  }
  const auto time = static_cast<std::int64_t>(doc.time().value_or(now));
  auto& db = *store.persistence;
  VELK_STORE_TRY(db.put_document(hash, StoredDocument{doc, luid, hash}));
  VELK_STORE_TRY(db.append_log(LogEntry{hash, std::nullopt, hash, type, time,
                                        static_cast<std::int64_t>(now), item.data,
                                        item.signatures}));
  auto temporal = store.render_ops_for_change(*type, hash, nullptr, &doc, time,
                                              store_detail::actor_of(uid));
  if (!temporal) return err(std::move(temporal).error());
  const TimestampNames names = store_detail::timestamps_of(store, *type);
  ops.push_back(Upsert{render_flat(doc, names.created, names.updated,
                                   static_cast<std::uint64_t>(time), luid),
                       hash, *type});
  for (auto& op : temporal.value()) ops.push_back(std::move(op));
  return InjectOutcome::applied();
}

// The identity an entry names as its writer: its `uid`; a genesis without
// one is an identity's own and is signed as the identity it makes (its
// hash).
Bytes actor_of_entry(const Document& doc, const Hash& hash) {
  if (auto uid = doc.uid(); uid && !uid->empty()) return *uid;
  if (doc.get("prev") || doc.get("uid")) return Bytes{};
  return Bytes(hash.bytes().begin(), hash.bytes().end());
}

// Whether two signatures are by one signer. A signer's signature of an
// entry is checked against the claim the store computes for the entry, so
// the claim a copy carries is no part of it: anyone relaying an entry can
// re-serve a genuine signature under any claim, and it still verifies. An
// entry keeps one signature per signer, with the claim it was checked
// against.
bool same_signer(const Signature& a, const Signature& b) { return a.uid == b.uid && a.signer_id == b.signer_id; }

// Whether two signatures make the same check: all but their claims alike.
bool same_check(const Signature& a, const Signature& b) {
  return a.uid == b.uid && a.algo == b.algo && a.sign == b.sign && a.signer_id == b.signer_id;
}

// A new entry whose signatures are to be checked.
struct UnverifiedEntry {
  Hash hash;
  Document doc;
  const SyncItem* item;
};

// What an entry's signatures earn. It stands by its valid signatures: one
// of them by the identity it names as its writer carries it, and it is
// taken with its valid ones alone, one per signer with the claim checked
// (same_signer), so that the copy this device serves is one every device
// holding the history takes. A signature that fails or whose signer is not
// known here never stops an entry another carries; one not known here has
// the copy wait for its signer's identity (its next change has the copy
// offered again, and the signature joins once listed).
struct SignatureVerdict {
  std::optional<InjectOutcome> refusal;
  std::vector<Signature> valid;
  bool every_one_valid = true;            // none failed, was unknown or went unchecked
  std::optional<Bytes> waits_for_signer;  // the uid of a signature not known here
};

// The verdict on each entry's signatures. Every signature is checked,
// kChecksPerRound to a call of the verifier: each check is a round trip to
// the core, and in one call they can be under way together. Once `budget`
// is spent the entries not yet decided are left unchecked, to be offered
// again; so is one whose check could not be made.
std::vector<Result<SignatureVerdict, StoreError>> verify_signatures(const DocumentStore& store,
                                                                   std::span<const UnverifiedEntry> entries,
                                                                   CheckBudget* budget) {
  std::vector<Result<SignatureVerdict, StoreError>> verdicts;
  verdicts.reserve(entries.size());
  std::vector<Bytes> claims(entries.size());
  std::vector<std::pair<std::size_t, std::size_t>> checks;  // (entry, signature)
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto refused = [&](std::string why) { verdicts.emplace_back(SignatureVerdict{InjectOutcome::refused(std::move(why)), {}, {}, {}}); };
    const auto& signatures = entries[i].item->signatures;
    if (!signatures || signatures->empty()) {
      refused("invalid signature");  // no core call
      continue;
    }
    // Refused before any check: valid or not, no signature could make the
    // entry count.
    const Bytes actor = actor_of_entry(entries[i].doc, entries[i].hash);
    if (std::none_of(signatures->begin(), signatures->end(),
                     [&](const Signature& s) { return store_detail::signed_as(s, actor); })) {
      refused("not signed by its actor");
      continue;
    }
    // Nothing its signer can have claimed places it: no check needed.
    if (store_detail::unusable_prev(entries[i].doc)) {
      refused(store_detail::kUnusablePrev);
      continue;
    }
    auto claim = claim_of(entries[i].doc);
    if (!claim) {
      verdicts.emplace_back(err(std::move(claim).error()));
      continue;
    }
    claims[i] = std::move(claim).value();
    verdicts.emplace_back(SignatureVerdict{});
    for (std::size_t k = 0; k < signatures->size(); ++k) {
      // A twin earlier in the list is checked for both.
      const auto at = signatures->begin() + static_cast<std::ptrdiff_t>(k);
      const auto twin = [&](const Signature& s) { return same_check(s, *at); };
      if (std::none_of(signatures->begin(), at, twin)) checks.emplace_back(i, k);
    }
  }
  std::vector<std::optional<VerifyOutcome>> outcomes(checks.size());
  for (std::size_t first = 0; first < checks.size();) {
    const std::size_t wanted = std::min(kChecksPerRound, checks.size() - first);
    const std::size_t n = budget != nullptr ? budget->take(wanted) : wanted;
    if (n == 0) break;
    std::vector<VerifyRequest> requests;
    requests.reserve(n);
    for (std::size_t c = first; c < first + n; ++c) {
      const auto [i, k] = checks[c];
      requests.push_back({entries[i].hash, &(*entries[i].item->signatures)[k], claims[i], entries[i].item->data});
    }
    const auto answers = store.verifier->verify_all(requests);
    assert(answers.size() == requests.size());
    std::size_t failed = 0;
    for (std::size_t c = 0; c < n; ++c) {
      outcomes[first + c] = answers[c];
      if (answers[c] != VerifyOutcome::Valid) ++failed;
    }
    if (budget != nullptr) budget->give_back(n - failed);
    first += n;
  }
  for (std::size_t i = 0, c = 0; i < entries.size(); ++i) {
    if (!verdicts[i] || verdicts[i]->refusal) continue;
    const Bytes actor = actor_of_entry(entries[i].doc, entries[i].hash);
    SignatureVerdict& verdict = verdicts[i].value();
    bool carried = false, unchecked = false, not_made = false;
    std::optional<InjectOutcome> failure;
    for (; c < checks.size() && checks[c].first == i; ++c) {
      const Signature& signature = (*entries[i].item->signatures)[checks[c].second];
      not_made = not_made || !outcomes[c];
      const VerifyOutcome outcome = outcomes[c].value_or(VerifyOutcome::Unchecked);
      verdict.every_one_valid = verdict.every_one_valid && outcome == VerifyOutcome::Valid;
      switch (outcome) {
        case VerifyOutcome::Valid: {
          const auto by_signer = [&](const Signature& s) { return same_signer(s, signature); };
          if (std::none_of(verdict.valid.begin(), verdict.valid.end(), by_signer)) {
            Signature checked = signature;
            checked.claim = claims[i];
            verdict.valid.push_back(std::move(checked));
          }
          carried = carried || store_detail::signed_as(signature, actor);
          break;
        }
        case VerifyOutcome::Unknown:
          if (!verdict.waits_for_signer) verdict.waits_for_signer = signature.uid;
          if (!failure || failure->kind != InjectOutcome::Kind::UnknownSigner) {
            failure = InjectOutcome::unknown_signer(signature.uid, signature.signer_id);
          }
          break;
        case VerifyOutcome::Invalid:
          if (!failure) failure = InjectOutcome::refused("invalid signature", identity_document_of(signature.uid));
          break;
        case VerifyOutcome::Unchecked: unchecked = true; break;
      }
    }
    // Nothing was learnt of a signature: the entry waits for its next offer.
    if (not_made) {
      verdict.refusal =
          InjectOutcome::rejected("signature not checked: its peer's failed checks are at their bound for this run");
    } else if (unchecked) {
      verdict.refusal = InjectOutcome::rejected("signature not checked");
    } else if (!carried) {
      verdict.refusal = failure;
    }
  }
  return verdicts;
}

// What the look at an entry's signatures before its transaction found.
struct SignatureCheck {
  // False when the signatures were not looked at: the store has no
  // verifier, or the entry was known (or did not decode) at the time.
  bool checked = false;
  std::optional<InjectOutcome> refusal;  // a signature failed (of an entry or of a copy), or this copy was refused before
  // The refusal waits for a signer's identity document (else for a refused
  // root, or for nothing).
  bool for_signer = false;
  std::optional<StoreError> failure;     // the check could not be made
  // When the signatures were checked (now_millis): an identity document
  // that got an entry stored since may have changed the answer.
  std::int64_t checked_at = 0;
  // A copy of a known entry of a root with a log rule whose signatures the
  // stored one lacks, valid ones among them.
  bool joins = false;
  // The signatures the entry (or the copy) is taken with when they are not
  // those it came with (some left out, a signer's twice, a claim other than
  // the one checked); and the identity of one not known here, for which the
  // copy waits (SignatureVerdict).
  std::optional<std::vector<Signature>> taken;
  std::optional<Bytes> waits_for_signer;
};

// Whether `signatures` hold one by the signer of `s`.
bool holds_signer(const std::optional<std::vector<Signature>>& signatures, const Signature& s) {
  return signatures && std::any_of(signatures->begin(), signatures->end(),
                                   [&](const Signature& held) { return same_signer(held, s); });
}

// The signatures of `offered` by signers of whom `stored` holds none. Any
// other adds nothing: not checked, not stored, and it lifts no wait.
std::vector<Signature> new_signatures(const LogEntry& stored, const SyncItem& offered) {
  std::vector<Signature> out;
  if (!offered.signatures) return out;
  for (const Signature& s : *offered.signatures) {
    if (!holds_signer(stored.signatures, s) && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

// Whether a copy of the known entry `stored` may add signatures to it: an
// edit of a root whose type has a log rule, which counts by any signature
// of any copy, so that which copy a device took first decides nothing.
bool joins_copies(const DocumentStore& store, bool edit, const std::optional<std::string>& doc_type) {
  return edit && doc_type && store.log_rule(*doc_type);
}
bool joins_copies(const DocumentStore& store, const LogEntry& stored) {
  return joins_copies(store, stored.prev.has_value(), stored.doc_type);
}

// A copy refused before with these very signatures is answered without a
// call to the core: its refusal holds, and what it waits for.
bool refused_before(const DocumentStore& store, const Hash& hash, const SyncItem& item, SignatureCheck& check) {
  auto refused = store.persistence->refused_copy(hash, signatures_digest(item.signatures));
  if (!refused || !refused.value()) return false;
  check.refusal = InjectOutcome::refused("already refused", refused.value()->waits_for);
  check.refusal->repeated = true;
  check.for_signer = refused.value()->for_signer;
  return true;
}

// The signatures an entry checked ahead is taken with, when not those it came with.
std::optional<std::vector<Signature>> taken_ahead(const CheckedSignatures& ahead, const Hash& hash) {
  auto it = ahead.taken.find(hash);
  if (it == ahead.taken.end()) return std::nullopt;
  return it->second;
}

// Looks at the signatures of new entries with ds.db free: each check waits
// on the core. Entries in `ahead` were checked already.
std::vector<SignatureCheck> check_before_writing(const DocumentStore& store, std::span<const SyncItem> items,
                                                 const CheckedSignatures* ahead, CheckBudget* budget) {
  std::vector<SignatureCheck> checks(items.size());
  if (!store.verifier) return checks;
  const auto now = static_cast<std::int64_t>(now_millis());
  std::vector<UnverifiedEntry> unverified;
  std::vector<std::size_t> at;  // the item of each of `unverified`
  std::deque<SyncItem> copies;  // of known entries, with only the signatures to check
  for (std::size_t i = 0; i < items.size(); ++i) {
    const SyncItem& item = items[i];
    const Hash hash = sha256_digest(item.data);
    if (auto known = store.persistence->get_log_entry(hash); known && known.value()) {
      const auto more = new_signatures(*known.value(), item);
      if (more.empty() || !joins_copies(store, *known.value())) continue;
      checks[i].joins = ahead && ahead->covers(hash, item.signatures);
      if (checks[i].joins) {
        checks[i].taken = taken_ahead(*ahead, hash);
        continue;
      }
      // A copy refused before with these very signatures, as a new entry.
      if (refused_before(store, hash, item, checks[i])) continue;
      auto doc = Document::from_cbor(item.data);
      if (!doc) continue;
      copies.push_back(SyncItem{item.hash, item.data, item.time, item.received_at, more});
      unverified.push_back({hash, std::move(doc).value(), &copies.back()});
      at.push_back(i);
      continue;
    }
    if (ahead && ahead->covers(hash, item.signatures)) {
      checks[i].checked = true;
      checks[i].taken = taken_ahead(*ahead, hash);
      continue;
    }
    if (const InjectOutcome* refusal = ahead ? ahead->refusal_of(hash, item.signatures) : nullptr) {
      checks[i].checked = true;
      checks[i].refusal = *refusal;
      checks[i].for_signer = true;
      checks[i].checked_at = ahead->checked_at;
      continue;
    }
    if (refused_before(store, hash, item, checks[i])) {
      checks[i].checked = true;
      continue;
    }
    auto doc = Document::from_cbor(item.data);
    if (!doc) continue;
    unverified.push_back({hash, std::move(doc).value(), &item});
    at.push_back(i);
  }
  auto verdicts = verify_signatures(store, unverified, budget);
  for (std::size_t k = 0; k < verdicts.size(); ++k) {
    SignatureCheck& check = checks[at[k]];
    const bool copy = unverified[k].item != &items[at[k]];
    check.checked_at = now;
    check.checked = !copy;
    if (!verdicts[k]) {
      check.failure = std::move(verdicts[k]).error();
      continue;
    }
    SignatureVerdict& verdict = verdicts[k].value();
    // A copy whose signatures fail adds nothing yet: it waits as a new
    // entry with those signatures would.
    check.joins = copy && !verdict.refusal;
    check.for_signer = !copy || verdict.refusal.has_value();
    check.refusal = std::move(verdict.refusal);
    if (!check.refusal && verdict.valid != *unverified[k].item->signatures) check.taken = std::move(verdict.valid);
    check.waits_for_signer = std::move(verdict.waits_for_signer);
  }
  return checks;
}

// The identity document `outcome` waits for when its refusal rests on a
// signature check made before that document last changed; else nothing.
Result<std::optional<Hash>, StoreError> stale_wait(const DocumentStore& store, const SignatureCheck& check,
                                                   const Result<InjectOutcome, StoreError>& outcome) {
  if (!outcome || !outcome->for_good || outcome->repeated || !outcome->waits_for || !check.for_signer ||
      !check.checked) {
    return std::optional<Hash>{};
  }
  auto changed = changed_since_check(store, *outcome->waits_for, check.checked_at);
  VELK_STORE_TRY(changed);
  return changed.value() ? outcome->waits_for : std::nullopt;
}

// A refusal of the signatures an entry or a copy of it came with, from
// `peer`. One that waits for an identity's document waits only when this
// device holds it.
Result<InjectOutcome, StoreError> refused_signatures(PersistenceBackend& db, const Hash& hash, const SyncItem& item,
                                                     const SignatureCheck& signatures, const Bytes& peer) {
  InjectOutcome refusal = *signatures.refusal;
  if (refusal.waits_for && !refusal.repeated) {
    auto identity = held_identity_document(db, *refusal.waits_for);
    VELK_STORE_TRY(identity);
    refusal.waits_for = identity.value();
  }
  return noted(db, hash, item, std::move(refusal), peer, signatures.for_signer);
}

// Whether `value` lists one of the signer ids `ids` anywhere: a map whose
// "signerId" is that id, as a listing of the signer has it.
bool names_signer(const cbor::Value& value, const std::vector<Bytes>& ids) {
  if (value.is_tag()) return names_signer(value.as_tag().inner(), ids);
  if (value.is_array()) {
    return std::any_of(value.as_array().begin(), value.as_array().end(),
                       [&](const cbor::Value& item) { return names_signer(item, ids); });
  }
  if (!value.is_map()) return false;
  for (const auto& [key, item] : value.as_map()) {
    if (key.is_text() && key.as_text() == "signerId" && item.is_bytes() &&
        std::find(ids.begin(), ids.end(), item.as_bytes()) != ids.end()) {
      return true;
    }
    if (names_signer(item, ids)) return true;
  }
  return false;
}

// An entry or a copy taken by its valid signatures, one of whose other
// signatures' signer is not known here, waits for that signer's identity:
// its next change has the copy offered again, and the signature joins once
// listed. Only an edit of a root with a log rule joins copies. A change
// since the check lifts the wait at once; for a signer of the entry's own
// document, so does another entry of it logged since that names the
// signer, counted or not: the keys its entries are checked against are
// those any entry of its log names, and one the rule passes over may name
// it. An entry that names no awaited signer lifts nothing: a removed
// device's peer would otherwise have every waiting peer sync over again
// with each entry it sends.
Result<std::monostate, StoreError> wait_for_signer(const DocumentStore& store, const Hash& hash, const SyncItem& item,
                                                   const SignatureCheck& check, const Bytes& peer) {
  if (!check.waits_for_signer) return std::monostate{};
  auto stored = store.persistence->get_log_entry(hash);
  VELK_STORE_TRY(stored);
  if (!stored.value() || !joins_copies(store, *stored.value())) return std::monostate{};
  auto marked = mark_unknown_signer(*store.persistence, item, *check.waits_for_signer, peer);
  VELK_STORE_TRY(marked);
  const auto identity = identity_document_of(*check.waits_for_signer);
  if (!marked.value() || !identity) return std::monostate{};
  auto changed = changed_since_check(store, *identity, check.checked_at);
  VELK_STORE_TRY(changed);
  bool lifts = changed.value();
  if (!lifts && *identity == stored.value()->root) {
    // The signers awaited: the identity's signatures the copy was not
    // taken with. One with no id could be named by any entry.
    std::vector<Bytes> awaited;
    bool unnamed = false;
    for (const Signature& s : item.signatures.value_or(std::vector<Signature>{})) {
      if (s.uid != *check.waits_for_signer || holds_signer(check.taken, s)) continue;
      if (s.signer_id) {
        awaited.push_back(*s.signer_id);
      } else {
        unnamed = true;
      }
    }
    auto since = store.persistence->log_received_since(*identity, check.checked_at - 1);
    VELK_STORE_TRY(since);
    lifts = std::any_of(since.value().begin(), since.value().end(), [&](const LogEntry& e) {
      if (e.hash == hash) return false;
      if (unnamed) return true;
      auto doc = Document::from_cbor(e.cbor);
      return doc && names_signer(doc->value(), awaited);
    });
  }
  if (lifts) VELK_STORE_TRY(store_detail::lift_refusals_of(store, {*identity}));
  return std::monostate{};
}

// What `root`'s log rule needs of `envelope`, an edit taken with
// `signatures` (LogRule::needs), judged against the root as it stands (its
// row, or in the trash what it holds there); nothing for a root without a
// rule.
Result<LogRule::Need, StoreError> rule_need(const DocumentStore& store, const Hash& root, const Document& envelope,
                                            const std::vector<Signature>& signatures) {
  auto rule = store_detail::root_log_rule(store, root);
  VELK_STORE_TRY(rule);
  if (!rule.value() || !envelope.get("prev")) return LogRule::Need::Nothing;
  auto row = store.persistence->get_document(root);
  VELK_STORE_TRY(row);
  Document current;
  if (row.value()) {
    current = row.value()->doc;
  } else {
    auto trashed = store.persistence->get_trash(root);
    VELK_STORE_TRY(trashed);
    if (trashed.value()) current = trashed.value()->doc;
  }
  return rule.value()->needs(envelope, signatures, current);
}

// The refusal of `envelope` (the entry `hash` of `root`, or a copy adding
// `signatures` to it) as over its peer's bound; none when it is taken. Past
// the bound, one its root's rule needs there (a listed signer's removal by
// a listed signer) is still taken within the bound's margin, so that a
// thief who fills a contact's bound cannot keep that removal out, and
// nothing a peer sends grows the files without end. `need` learns what the
// rule needs of it.
Result<std::optional<InjectOutcome>, StoreError> refused_over_bound(const DocumentStore& store,
                                                                    store_detail::PeerCharge& charge, bool genesis,
                                                                    const Hash& hash, const Hash& root,
                                                                    const Document& envelope,
                                                                    const std::vector<Signature>& signatures,
                                                                    LogRule::Need* need) {
  auto needed = genesis ? LogRule::Need::Nothing : rule_need(store, root, envelope, signatures);
  VELK_STORE_TRY(needed);
  if (need != nullptr) *need = needed.value();
  const std::uint64_t beyond = needed.value() == LogRule::Need::PastTheBound ? store.contact_bound.margin() : 0;
  return charge.over_bound(genesis, hash, beyond);
}

// A copy of the known entry `stored`: the valid signatures of signers the
// entry has none of join it, and its root is written again, as the entry
// may count by them. A copy with such signatures is judged as a new entry:
// one whose signer is not known yet waits for it, or its signature would be
// lost; and it counts against its peer's bound. Every other copy is already
// known. In a run of the root, the run's merge writes it (MergeRun::joined).
Result<InjectOutcome, StoreError> join_copy(const DocumentStore& store, const LogEntry& stored, const SyncItem& item,
                                            const Bytes& peer, store_detail::PeerCharge* charge,
                                            const SignatureCheck& signatures, std::vector<RenderOp>& ops,
                                            DeferredMerges* deferred, MergeBudget* budget, LogRule::Need* need) {
  auto more = new_signatures(stored, item);
  if (more.empty() || !joins_copies(store, stored)) return InjectOutcome::already_known();
  if (store.verifier) {
    if (signatures.failure) return err(*signatures.failure);
    if (signatures.refusal) return refused_signatures(*store.persistence, stored.hash, item, signatures, peer);
    // Checked whole as a new entry: an earlier copy of the same reply was
    // stored since.
    const bool valid = signatures.joins || signatures.checked;
    if (!valid) return InjectOutcome::rejected("signatures not checked");
  }
  if (signatures.taken) more = *signatures.taken;
  // Of signers the entry holds now none: an earlier copy of the same reply
  // may have joined since the check.
  std::optional<std::vector<Signature>> joined = stored.signatures.value_or(std::vector<Signature>{});
  const std::size_t held = joined->size();
  for (Signature& s : more) {
    if (!holds_signer(joined, s)) joined->push_back(std::move(s));
  }
  if (joined->size() == held) return InjectOutcome::already_known();
  if (charge != nullptr && charge->charges()) {
    auto stored_envelope = Document::from_cbor(stored.cbor);
    VELK_STORE_TRY(stored_envelope);
    const std::vector<Signature> added(joined->begin() + static_cast<std::ptrdiff_t>(held), joined->end());
    auto over = refused_over_bound(store, *charge, false, stored.hash, stored.root, stored_envelope.value(), added, need);
    VELK_STORE_TRY(over);
    if (over.value()) return noted(*store.persistence, stored.hash, item, std::move(*over.value()), peer);
  }
  // On a log longer than a slice replays, the copy leaves the slice for a
  // run, which judges the log with its signatures beside the store's turn.
  if (budget != nullptr && budget->run == nullptr && !(deferred && deferred->roots.contains(stored.root))) {
    auto beside = store_detail::judged_beside_the_turn(store, stored.root);
    if (!beside) return err(std::move(beside).error());
    if (beside.value()) {
      budget->too_long = stored.root;
      return InjectOutcome::rejected("merge too long for the slice");
    }
  }
  // A run of a live root merges it with its other entries: its replay
  // beside the turn must judge the log with these signatures.
  MergeRun* run = budget != nullptr && budget->run != nullptr && budget->run->root == stored.root ? budget->run : nullptr;
  std::optional<StoredDocument> row;
  if (run) {
    auto read = store_detail::ruled_row(store, stored.root);
    if (!read) return err(std::move(read).error());
    row = std::move(read).value();
    if (row && run->fails) return err(*run->fails);
  }
  LogEntry with_joined = stored;
  with_joined.signatures = joined;
  VELK_STORE_TRY(store.persistence->replace_log_signatures(stored.hash, std::move(*joined)));
  VELK_STORE_TRY(wait_for_signer(store, stored.hash, item, signatures, peer));
  auto envelope = Document::from_cbor(stored.cbor);
  VELK_STORE_TRY(envelope);
  if (run && row) {
    if (!run->row) run->row = std::move(*row);
    std::erase_if(run->joined, [&](const LogEntry& e) { return e.hash == stored.hash; });
    run->joined.push_back(std::move(with_joined));
    run->uid = envelope->uid().value_or(Bytes{});
    return InjectOutcome::applied();
  }
  auto written = rewrite_ruled_root(store, stored.root, envelope->uid().value_or(Bytes{}), ops, deferred);
  if (!written) return err(std::move(written).error());
  return InjectOutcome::applied();
}

// The entry's part of the store operation, inside its transaction. Its
// render operations go to `ops`.
Result<InjectOutcome, StoreError> inject_locked(const DocumentStore& store, const SyncItem& item,
                                                const Bytes& luid, const Bytes& peer, store_detail::PeerCharge* charge,
                                                const SignatureCheck& signatures, std::vector<RenderOp>& ops,
                                                DeferredMerges* deferred = nullptr, MergeBudget* budget = nullptr,
                                                LogRule::Need* need = nullptr) {
  auto& db = *store.persistence;
  const Hash hash = sha256_digest(item.data);
  auto known = db.get_log_entry(hash);
  VELK_STORE_TRY(known);
  if (known.value()) {
    return join_copy(store, *known.value(), item, peer, charge, signatures, ops, deferred, budget, need);
  }

  auto decoded = Document::from_cbor(item.data);
  VELK_STORE_TRY(decoded);
  const Document& doc = decoded.value();

  const Hash ban_root = doc.root().value_or(hash);
  auto banned = db.is_banned(ban_root);
  VELK_STORE_TRY(banned);
  if (banned.value()) {
    return InjectOutcome::rejected(fmt::format("root {} is banned on this node", ban_root.hex()));
  }

  if (store.verifier) {
    // Not looked at: known then and gone since, or behind an unknown
    // signer that in the end did not stop the batch. The entry's next offer
    // has it checked.
    if (!signatures.checked) return InjectOutcome::rejected("signatures not checked");
    if (signatures.failure) return err(*signatures.failure);
    if (signatures.refusal) return refused_signatures(db, hash, item, signatures, peer);
  }

  // Every entry a peer other than this identity's devices sends counts
  // against that peer's bound, whoever it names as its writer: a peer cannot
  // fill this device's disk, with made-up identities, this identity's name
  // or otherwise.
  const bool genesis = !doc.get("prev");
  const bool counted = charge != nullptr && charge->charges();
  if (counted) {
    const std::vector<Signature> taken_with =
        signatures.taken ? *signatures.taken : item.signatures.value_or(std::vector<Signature>{});
    auto over = refused_over_bound(store, *charge, genesis, hash, ban_root, doc, taken_with, need);
    VELK_STORE_TRY(over);
    if (over.value()) return noted(db, hash, item, std::move(*over.value()), peer);
  }

  // Stored with the signatures it was taken by.
  SyncItem trimmed;
  if (signatures.taken) trimmed = SyncItem{item.hash, item.data, item.time, item.received_at, *signatures.taken};
  const SyncItem& stored = signatures.taken ? trimmed : item;
  const std::uint64_t now = now_millis();
  auto taken = genesis ? store_genesis(store, hash, doc, stored, luid, now, ops)
                       : apply_envelope(store, hash, doc, stored, now, luid, ops, deferred, budget);
  if (taken && taken->kind == InjectOutcome::Kind::Applied) {
    if (counted && genesis) charge->document_taken();
    VELK_STORE_TRY(wait_for_signer(store, hash, item, signatures, peer));
  }
  return noted(db, hash, item, std::move(taken), peer);
}

}  // namespace

Result<InjectOutcome, StoreError> inject(const DocumentStore& store, const SyncItem& item,
                                         const Bytes& luid) {
  auto key = envelope_root(item.data);
  if (!key) return err(std::move(key).error());
  const auto queue = store_detail::root_queue(store, key.value());
  std::lock_guard in_order(*queue);
  const auto signatures = check_before_writing(store, std::span<const SyncItem>(&item, 1), nullptr, nullptr);
  std::vector<RenderOp> ops;
  CommitTurn turn(store);
  auto outcome = store_detail::in_transaction<InjectOutcome>(store, [&]() -> Result<InjectOutcome, StoreError> {
    ops.clear();
    auto taken = inject_locked(store, item, luid, Bytes{}, nullptr, signatures.front(), ops);
    if (taken) VELK_STORE_TRY(turn.mark_unrendered(key.value(), ops));
    if (taken && taken->kind == InjectOutcome::Kind::Applied) {
      auto lifting = roots_that_lift(store, {{key.value(), {sha256_digest(item.data)}}});
      VELK_STORE_TRY(lifting);
      if (auto lifted = store_detail::lift_refusals_of(store, lifting.value()); !lifted) return err(std::move(lifted).error());
    }
    auto stale = stale_wait(store, signatures.front(), taken);
    VELK_STORE_TRY(stale);
    if (stale.value()) VELK_STORE_TRY(store_detail::lift_refusals_of(store, {*stale.value()}));
    return taken;
  });
  if (!outcome) return outcome;
  turn.render(key.value(), std::move(ops));
  return outcome;
}

namespace {

// The "inject rejected" lines of one reply: a peer sends replies of
// thousands of entries, and one line each would flood standard error. An
// entry refused before with the same signatures was logged then; a reason
// the store has logged for this peer before is counted there
// (DocumentStore::rejected_lines).
class RejectionLog {
 public:
  static constexpr std::size_t kLinesPerReply = 5;
  RejectionLog(const DocumentStore& store, Bytes peer) : store_(store), peer_(std::move(peer)) {}
  void rejected(const InjectOutcome& outcome) {
    if (outcome.repeated) return;
    const std::string line = "[sync] inject rejected: " + outcome.reason +
                             (peer_.empty() ? std::string() : " (peer " + hex_encode(peer_).substr(0, 8) + "..)");
    if (!first_for_peer(line)) return;
    if (lines_ == kLinesPerReply) {
      ++unlogged_;
      return;
    }
    ++lines_;
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  ~RejectionLog() {
    if (unlogged_ > 0) std::fprintf(stderr, "[sync] inject rejected %zu more entries of this reply\n", unlogged_);
  }

 private:
  bool first_for_peer(const std::string& line) {
    if (!store_.rejected_lines) return true;
    auto lines = store_.rejected_lines->lock();
    if (!lines) return true;  // an earlier writer failed: better a line too many
    std::string subject(peer_.begin(), peer_.end());
    return (*lines)->note(subject + '\n' + line, line);
  }

  const DocumentStore& store_;
  const Bytes peer_;
  std::size_t lines_ = 0;
  std::size_t unlogged_ = 0;
};

// Whether the bytes are those of the hash the peer gave; a line when not.
bool hash_matches(const SyncItem& item) {
  if (sha256_digest(item.data) == item.hash) return true;
  std::fprintf(stderr, "[sync] envelope hash mismatch for %s — dropped\n", item.hash.hex().substr(0, 12).c_str());
  return false;
}

// What the puller makes of the store's answer, with its line.
PulledEntryOutcome pulled_outcome(const Result<InjectOutcome, StoreError>& outcome, RejectionLog& log) {
  using Kind = PulledEntryOutcome::Kind;
  if (!outcome) {
    std::fprintf(stderr, "[sync] inject failed: %s\n", outcome.error().display().c_str());
    return {Kind::Dropped, {}, {}};
  }
  switch (outcome->kind) {
    case InjectOutcome::Kind::Applied: return {Kind::Applied, {}, {}};
    case InjectOutcome::Kind::AlreadyKnown: return {Kind::AlreadyKnown, {}, {}};
    case InjectOutcome::Kind::Rejected:
      log.rejected(*outcome);
      if (outcome->over_bound) return {Kind::OverBound, outcome->uid, {}};
      return {outcome->for_good ? Kind::Refused : Kind::Dropped, {}, {}};
    case InjectOutcome::Kind::UnknownSigner:
      return {Kind::UnknownSigner, outcome->uid, outcome->signer_id};
  }
  return {Kind::Dropped, {}, {}};
}

}  // namespace

PulledEntryOutcome inject_pulled_entry(const DocumentStore& store, const Bytes& luid,
                                       const SyncItem& item) {
  RejectionLog log(store, Bytes{});
  if (!hash_matches(item)) return {PulledEntryOutcome::Kind::Dropped, {}, {}};
  return pulled_outcome(inject(store, item, luid), log);
}

bool CheckedSignatures::covers(const Hash& hash,
                               const std::optional<std::vector<Signature>>& signatures) const {
  auto it = valid.find(hash);
  return it != valid.end() && signatures && *signatures == it->second;
}

const InjectOutcome* CheckedSignatures::refusal_of(const Hash& hash,
                                                   const std::optional<std::vector<Signature>>& signatures) const {
  auto it = refused.find(hash);
  return it != refused.end() && signatures && *signatures == it->second.first ? &it->second.second : nullptr;
}

CheckedSignatures check_signatures_ahead(const DocumentStore& store, std::span<const SyncItem> items,
                                         const PulledFrom& from) {
  CheckedSignatures checked;
  if (!store.verifier) return checked;
  checked.checked_at = static_cast<std::int64_t>(now_millis());
  std::vector<UnverifiedEntry> unverified;
  for (const auto& item : items) {
    const Hash hash = sha256_digest(item.data);
    if (hash != item.hash) continue;
    // A copy the inject takes as already known is not checked: it adds no
    // signature, however many come. Known from what the backend remembers
    // of the log, not from the log: a batch being stored holds that.
    if (auto held = store.persistence->held_copy(hash, item.signatures);
        held && (!held->adds_signer || !joins_copies(store, held->edit, held->doc_type))) {
      continue;
    }
    // Refused before with these signatures: the inject refuses it unchecked.
    if (store.persistence->remembered_refusal(hash, signatures_digest(item.signatures))) continue;
    auto doc = Document::from_cbor(item.data);
    if (!doc) continue;
    unverified.push_back({hash, std::move(doc).value(), &item});
  }
  auto verdicts = verify_signatures(store, unverified, from.checks.get());
  for (std::size_t k = 0; k < verdicts.size(); ++k) {
    if (!verdicts[k]) continue;
    const auto& verdict = verdicts[k].value().refusal;
    const auto& signatures = unverified[k].item->signatures;
    auto& valid = verdicts[k].value().valid;
    // One taken with some of its signatures left out is checked again as
    // it is taken: what it leaves out may wait.
    if (!verdict && verdicts[k].value().every_one_valid) {
      if (checked.valid.emplace(unverified[k].hash, *signatures).second && valid != *signatures) {
        checked.taken.emplace(unverified[k].hash, std::move(valid));
      }
    } else if (verdict && (verdict->for_good || verdict->kind == InjectOutcome::Kind::UnknownSigner) && signatures) {
      // A completed check that failed: the inject takes its answer without
      // another (a signer learnt since is answered by the lift of its
      // identity's change, changed_since_check).
      checked.refused.emplace(unverified[k].hash, std::make_pair(*signatures, *verdict));
    }
  }
  return checked;
}

namespace {

// Whether the entry is an edit that deletes or restores its document.
bool deletes_or_restores(const SyncItem& item) {
  auto doc = Document::from_cbor(item.data);
  if (!doc || !doc->get("prev")) return false;
  const cbor::Value* raw = doc->get("update");
  if (!raw) return false;
  auto update = parse_update(*raw);
  return update && (update->is_delete || update->is_restore);
}

// The entries from `first` on that a run of `root` may take (merge_run.h):
// that root's, in a row, up to a reply's length; a deletion ends the run,
// which it takes, and a restore (never merged) or bytes that do not match
// their hash end it before them.
std::size_t run_end(std::span<const SyncItem> items, std::size_t first, const Hash& root) {
  constexpr std::size_t kMostInRun = 256;
  std::size_t end = first;
  while (end < items.size() && end - first < kMostInRun) {
    const SyncItem& item = items[end];
    auto key = envelope_root(item.data);
    if (!key || key.value() != root || sha256_digest(item.data) != item.hash) break;
    auto doc = Document::from_cbor(item.data);
    const cbor::Value* raw = doc ? doc->get("update") : nullptr;
    auto update = raw ? parse_update(*raw) : Result<Update, OperatorError>(err(OperatorError::invalid("")));
    if (update && update->is_restore && end > first) break;
    ++end;
    if (update && update->is_delete) break;
  }
  return std::max(end, first + 1);
}

// The root queues one slice of a reply holds, released with it.
class SliceQueues {
 public:
  explicit SliceQueues(const DocumentStore& store) : store_(store) {}

  // Holds `root`'s queue. Waiting is only for a slice's first entry, which
  // holds nothing yet; later ones take a queue only when it is free, or
  // end the slice, so that two writers never wait on each other.
  bool take(const Hash& root, bool wait) {
    if (held_.count(root) != 0) return true;
    auto queue = store_detail::root_queue(store_, root);
    std::unique_lock lock(*queue, std::defer_lock);
    if (wait) {
      lock.lock();
    } else if (!lock.try_lock()) {
      return false;
    }
    held_.emplace(root, Held{std::move(queue), std::move(lock)});
    return true;
  }

 private:
  struct Held {
    std::shared_ptr<std::mutex> queue;
    std::unique_lock<std::mutex> lock;
  };
  const DocumentStore& store_;
  std::map<Hash, Held> held_;
};


// Whether the render `ops` of an entry just taken fits below its peer's
// bound with what the slice holds already (PeerCharge::render_fits). An
// entry its root's log rule needs whatever it renders (`need`: a signer's
// removal) is never refused for it, but what it renders is set aside.
Result<bool, StoreError> render_fits(store_detail::PeerCharge& charge, LogRule::Need need,
                                     const std::vector<RenderOp>& ops) {
  if (!charge.charges() || ops.empty()) return true;
  if (need != LogRule::Need::Nothing) {
    charge.will_render(ops);
    return true;
  }
  return charge.render_fits(ops);
}

// The refusal, as over its peer's bound, of an entry whose render would
// take the peer past it; noted as every such refusal is.
Result<InjectOutcome, StoreError> refused_as_too_large(const DocumentStore& store, store_detail::PeerCharge& charge,
                                                        const SyncItem& item, const Bytes& peer) {
  const Hash hash = sha256_digest(item.data);
  charge.refuse(hash);
  return store_detail::in_transaction<InjectOutcome>(store, [&]() -> Result<InjectOutcome, StoreError> {
    auto over = charge.over_bound(false, hash);
    VELK_STORE_TRY(over);
    if (!over.value()) return err(StoreError(PersistenceError::backend("refusal lost")));
    return noted(*store.persistence, hash, item, std::move(*over.value()), peer);
  });
}

// An entry of an unknown signer that the reply passes: a change of the
// signer's identity document (its signer listed) has it fetched again,
// unless its peer's waits are at their bound: then it is offered again
// (`outcome` becomes Dropped). A change made since its check has it lifted
// with the slice (`stale`).
Result<std::monostate, StoreError> pass_unknown_signer(const DocumentStore& store, const SyncItem& item,
                                                      PulledEntryOutcome& outcome, const SignatureCheck& check,
                                                      const Bytes& peer, std::set<Hash>& stale) {
  const Bytes signer_uid = outcome.uid;
  auto marked = mark_unknown_signer(*store.persistence, item, signer_uid, peer);
  VELK_STORE_TRY(marked);
  if (!marked.value()) {
    outcome = {PulledEntryOutcome::Kind::Dropped, {}, {}};
  } else if (auto identity = identity_document_of(signer_uid)) {
    auto changed = changed_since_check(store, *identity, check.checked_at);
    VELK_STORE_TRY(changed);
    if (changed.value()) stale.insert(*identity);
  }
  return std::monostate{};
}

// Whether `root`'s log rule needs `item` whatever it renders, as the store
// holds the root now: a run refused for a plain entry leaves it to be
// weighed on its own. One that cannot be read is not.
bool needed(const DocumentStore& store, const Hash& root, const SyncItem& item) {
  auto envelope = Document::from_cbor(item.data);
  if (!envelope) return false;
  auto need = rule_need(store, root, envelope.value(), item.signatures.value_or(std::vector<Signature>{}));
  return need && need.value() != LogRule::Need::Nothing;
}

// Takes the run of `root`'s entries from `first` (merge_run.h) and adds
// their outcomes; gives how many it took, or none when its transaction
// failed: it stored none of them, and they are Dropped, as a failed
// slice's entries are. Like a slice, each pass is charged to the peer, and
// the last lifts the refusals waiting on what the reply stored before it
// (`stored_before`) and on its own entries, which it adds there. A run of a
// root with a log rule judges beside the turn whether it changed what
// counts: that verdict stands for the rest of the reply, which never reads
// the root's whole log in the turn for it.
std::optional<std::size_t> take_run(const DocumentStore& store, const Bytes& luid, const Bytes& peer,
                                    store_detail::PeerCharge& charge, std::span<const SyncItem> items,
                                    const std::vector<SignatureCheck>& signatures, const Hash& root,
                                    std::size_t first, bool stop_at_unknown_signer, RejectionLog& log,
                                    std::vector<PulledEntryOutcome>& outcomes,
                                    store_detail::StoredByReply& stored_before) {
  store_detail::RunEntries run;
  run.payer = charge.payer();
  run.first = first;
  run.end = run_end(items, first, root);
  std::set<Hash> stale;  // of the pass under way
  run.take = [&](std::size_t i, MergeRun& merge_run) -> store_detail::EntryOutcome {
    if (i == first) {  // a pass begins
      stale.clear();
      auto begun = charge.begin_slice();
      if (!begun) return err(std::move(begun).error());
    }
    std::vector<RenderOp> ops;  // none: the run renders the merge
    MergeBudget for_run;
    for_run.run = &merge_run;
    auto taken = inject_locked(store, items[i], luid, peer, &charge, signatures[i], ops, nullptr, &for_run);
    auto waits = stale_wait(store, signatures[i], taken);
    if (!waits) return err(std::move(waits).error());
    if (waits.value()) stale.insert(*waits.value());
    return taken;
  };
  run.ends = [&](const store_detail::EntryOutcome& outcome) {
    return stop_at_unknown_signer && outcome && outcome->kind == InjectOutcome::Kind::UnknownSigner;
  };
  if (charge.charges()) {
    run.reserve = [&charge](std::uint64_t bytes) { return charge.reserve(bytes); };
    run.over_bound = [&](std::size_t i) {
      if (!needed(store, root, items[i])) charge.refuse(sha256_digest(items[i].data));
    };
  }
  std::map<Hash, std::vector<Hash>> run_stored;  // by the pass that committed
  std::set<Hash> run_lifting;                    // what its entries, with the reply's before, lift
  std::optional<store_detail::StoredByReply::Judged> judged;  // its root's verdict, judged beside the turn
  std::set<std::size_t> offered_again;           // unknown signers past their peer's share of waits
  run.settle = [&](const std::vector<store_detail::EntryOutcome>& taken,
                   std::optional<bool> counted_changed) -> Result<std::monostate, StoreError> {
    std::map<Hash, std::vector<Hash>> applied;
    offered_again.clear();
    for (std::size_t k = 0; k < taken.size(); ++k) {
      if (!taken[k]) continue;
      const SyncItem& item = items[first + k];
      if (taken[k]->kind == InjectOutcome::Kind::Applied) applied[root].push_back(sha256_digest(item.data));
      if (taken[k]->kind == InjectOutcome::Kind::UnknownSigner && !stop_at_unknown_signer) {
        PulledEntryOutcome passed{PulledEntryOutcome::Kind::UnknownSigner, taken[k]->uid, taken[k]->signer_id};
        VELK_STORE_TRY(pass_unknown_signer(store, item, passed, signatures[first + k], peer, stale));
        if (passed.kind == PulledEntryOutcome::Kind::Dropped) offered_again.insert(k);
      }
    }
    run_stored = applied;
    // Judged beside the turn: judged here, it would read the whole log.
    judged.reset();
    if (counted_changed) judged.emplace(root, *counted_changed);
    auto lifting = stored_before.lifting_with(store, applied, judged);
    VELK_STORE_TRY(lifting);
    run_lifting = lifting.value();
    lifting.value().insert(stale.begin(), stale.end());
    VELK_STORE_TRY(store_detail::lift_refusals_of(store, lifting.value()));
    return charge.end_slice();
  };
  // What the run sets aside is its root's until its renders are charged.
  struct Merging {
    store_detail::PeerCharge& charge;
    ~Merging() { charge.merged(); }
  } merging{charge};
  charge.merging(root);
  auto taken = store_detail::take_merge_run(store, root, run);
  if (!taken) {
    std::fprintf(stderr, "[sync] inject failed: %s\n", taken.error().display().c_str());
    for (std::size_t i = first; i < run.end; ++i) outcomes.push_back({PulledEntryOutcome::Kind::Dropped, {}, {}});
    return std::nullopt;
  }
  charge.committed();
  stored_before.add(run_stored, run_lifting, judged);
  for (std::size_t k = 0; k < taken->size(); ++k) {
    outcomes.push_back(pulled_outcome((*taken)[k], log));
    if (offered_again.contains(k)) outcomes.back() = {PulledEntryOutcome::Kind::Dropped, {}, {}};
  }
  return taken->size();
}
}  // namespace

std::vector<PulledEntryOutcome> inject_pulled_entries(const DocumentStore& store, const Bytes& luid,
                                                      std::span<const SyncItem> items,
                                                      bool stop_at_unknown_signer,
                                                      const CheckedSignatures* checked, const PulledFrom& from) {
  using Clock = std::chrono::steady_clock;
  // Signatures first, while ds.db is free, all of the batch at once.
  const auto signatures = check_before_writing(store, items, checked, from.checks.get());

  // The reply goes in slices, each one transaction and one turn: a local
  // write waits for the slice under way, not for the whole reply. An
  // entry whose root cannot be read needs no queue and fails alone, below.
  std::vector<PulledEntryOutcome> outcomes;
  RejectionLog log(store, from.peer);
  store_detail::PeerCharge charge(store, from, luid);
  std::size_t next = 0;
  bool stopped = false;
  // Merges wait for the slice's end unless a slice failed with them: a
  // merge that fails (an old edit that cannot be replayed where the merge
  // order puts it) fails its slice, and the slice is taken again merging at
  // once, where such an entry fails alone, as it would taken by itself.
  bool defer = true;
  // What the reply's committed slices and runs applied: each slice lifts
  // the refusals waiting on it too.
  store_detail::StoredByReply stored_before;
  while (next < items.size() && !stopped) {
    // The root of an entry whose merge leaves the slice for a run.
    std::optional<Hash> run_root;
    {
      MergeBudget budget;
      if (charge.charges()) budget.room = [&charge] { return charge.room(); };
      SliceQueues queues(store);
      if (auto root = envelope_root(items[next].data)) queues.take(root.value(), true);
      const std::size_t first = next;
      std::vector<RootRenders> renders;
      DeferredMerges deferred;
      deferred.budget = &budget;
      bool merged_later = false;
      std::map<Hash, std::vector<Hash>> stored;  // the entries applied, by root
      std::set<Hash> stale;  // identity documents refusals of this slice waited for, changed since their check
      std::set<Hash> lifting_stored;  // the roots the reply's entries lift, as of this slice
      CommitTurn turn(store, charge.payer());
      // What the slice set aside for its render goes once it is charged.
      struct Rendered {
        store_detail::PeerCharge& charge;
        ~Rendered() { charge.rendered(); }
      } rendered{charge};
      const auto started = Clock::now();
      // The merges of roots whose entries waited, each marked unrendered in
      // the slice's transaction like the entries' own renders.
      const auto merge_waiting = [&]() -> Result<std::monostate, StoreError> {
        if (deferred.roots.empty()) return std::monostate{};
        merged_later = true;
        const std::size_t from = renders.size();
        auto merged = merge_deferred(store, deferred, renders);
        if (!merged) return merged;
        for (std::size_t k = from; k < renders.size(); ++k) {
          VELK_STORE_TRY(turn.mark_unrendered(renders[k].root, renders[k].ops));
          // A ruled root's merge renders it in full, unweighed by
          // merge_deferred (an unruled one's is weighed there): weighed
          // here, it fails the slice when it does not fit, and the slice,
          // taken again merging at once, weighs each entry's render as
          // the root's rule needs it.
          auto rule = store_detail::root_log_rule(store, renders[k].root);
          VELK_STORE_TRY(rule);
          if (!rule.value()) {
            charge.will_render(renders[k].ops);
            continue;
          }
          auto fits = charge.render_fits(renders[k].ops);
          VELK_STORE_TRY(fits);
          if (!fits.value()) return err(StoreError(PersistenceError::backend("ruled merge past the peer's bound")));
        }
        return std::monostate{};
      };
      auto done = store.persistence->atomically([&]() -> Result<std::monostate, StoreError> {
        VELK_STORE_TRY(turn.clear_settled_marks());
        VELK_STORE_TRY(charge.begin_slice());
        for (; next < items.size(); ++next) {
          const SyncItem& item = items[next];
          auto key = envelope_root(item.data);
          if (next > first) {
            if (Clock::now() - started >= store.intake_slice) break;
            if (key && !queues.take(key.value(), false)) break;
          }
          // A deletion or a restore may cascade into a root whose merge
          // waits: it is merged first. In a savepoint of its own, since the
          // entry's may be taken back.
          if (!deferred.roots.empty() && deletes_or_restores(item)) {
            auto merged = store_detail::in_transaction<std::monostate>(store, merge_waiting);
            if (!merged) return err(std::move(merged).error());
          }
          if (!hash_matches(item)) {
            outcomes.push_back({PulledEntryOutcome::Kind::Dropped, {}, {}});
            continue;
          }
          std::vector<RenderOp> ops;
          std::optional<Hash> waits_stale;
          bool renders_past_bound = false;
          LogRule::Need need = LogRule::Need::Nothing;
          auto outcome = [&]() -> Result<InjectOutcome, StoreError> {
            if (!key) return err(std::move(key).error());
            return store_detail::in_transaction<InjectOutcome>(store, [&]() -> Result<InjectOutcome, StoreError> {
              ops.clear();
              auto taken = inject_locked(store, item, luid, from.peer, &charge, signatures[next], ops,
                                         defer ? &deferred : nullptr, &budget, &need);
              if (taken) VELK_STORE_TRY(turn.mark_unrendered(key.value(), ops));
              if (taken && taken->kind == InjectOutcome::Kind::Applied) {
                auto fits = render_fits(charge, need, ops);
                VELK_STORE_TRY(fits);
                if (!fits.value()) {
                  // Undone with its savepoint, then refused below.
                  renders_past_bound = true;
                  return err(StoreError(PersistenceError::backend("render past the peer's bound")));
                }
              }
              auto waits = stale_wait(store, signatures[next], taken);
              VELK_STORE_TRY(waits);
              waits_stale = waits.value();
              return taken;
            });
          }();
          if (renders_past_bound) outcome = refused_as_too_large(store, charge, item, from.peer);
          // Its merge would hold the turn too long: the slice ends before it,
          // which a run beside the turn takes.
          if (budget.too_long) break;
          if (waits_stale) stale.insert(*waits_stale);
          outcomes.push_back(pulled_outcome(outcome, log));
          // An entry that failed took its writes back; its renders go with them.
          if (outcomes.back().kind == PulledEntryOutcome::Kind::Applied) {
            stored[key.value()].push_back(sha256_digest(item.data));
            if (!ops.empty()) renders.push_back({key.value(), std::move(ops)});
          }
          if (outcomes.back().kind == PulledEntryOutcome::Kind::UnknownSigner) {
            if (stop_at_unknown_signer) {
              stopped = true;
              ++next;
              break;
            }
            auto passed = pass_unknown_signer(store, item, outcomes.back(), signatures[next], from.peer, stale);
            VELK_STORE_TRY(passed);
          }
        }
        VELK_STORE_TRY(merge_waiting());
        auto lifting = stored_before.lifting_with(store, stored);
        VELK_STORE_TRY(lifting);
        lifting_stored = lifting.value();
        lifting.value().insert(stale.begin(), stale.end());
        VELK_STORE_TRY(store_detail::lift_refusals_of(store, lifting.value()));
        return charge.end_slice();
      });
      if (!done && merged_later) {
        outcomes.resize(first);
        next = first;
        stopped = false;
        defer = false;
        continue;
      }
      defer = true;
      if (!done) {
        // Nothing of this slice was stored; the entries after it are left for
        // the reply's next offer.
        std::fprintf(stderr, "[sync] inject failed: %s\n", done.error().display().c_str());
        for (std::size_t i = first; i < outcomes.size(); ++i) outcomes[i] = {PulledEntryOutcome::Kind::Dropped, {}, {}};
        return outcomes;
      }
      charge.committed();
      stored_before.add(stored, lifting_stored);
      // The renders of the slice's committed entries, in one transaction of
      // rendered.db, charged to the peer. A committed entry stays Applied
      // whatever its render does: the puller passes it, and the turn renders
      // its root again from ds.db.
      turn.render_batch(std::move(renders));
      if (!stopped) run_root = budget.too_long;
    }
    if (!run_root) continue;
    // Once the slice has let its queues and turn go: the run takes its
    // root's queue and the turn itself.
    const std::size_t first = next;
    const auto taken = take_run(store, luid, from.peer, charge, items, signatures, *run_root, first,
                                stop_at_unknown_signer, log, outcomes, stored_before);
    if (!taken) return outcomes;
    next = first + *taken;
    stopped = stop_at_unknown_signer && outcomes.back().kind == PulledEntryOutcome::Kind::UnknownSigner;
  }
  return outcomes;
}

}  // namespace velk::document
