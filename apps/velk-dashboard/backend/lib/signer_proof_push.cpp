#include "velk/dashboard/signer_proof_push.h"

#include "velk/dashboard/core_mirror.h"

#include <algorithm>
#include <set>
#include <vector>

#include "velk/cbor/codec.h"
#include "identity_log_cache.h"
#include "identity_log_entry.h"
#include "velk/dashboard/signer_edit_log.h"
#include "velk/core/identity/signer_proof.h"
#include "velk/core/identity/signer_proof_format.h"
#include "velk/document/store_ops/apply_envelope.h"

namespace velk::dashboard {

namespace {

namespace pf = velk_signer_proof;

// The entry's signatures a core can prove a signer by: the identity's, each
// naming its signer, one per signer. The store keeps one per signer, with
// the claim it checked; a log an earlier version stored may hold a signer's
// signature under several claims (copies relayed under other claims), of
// which the one with the claim the store checks against is taken.
std::vector<const document::Signature*> proving_signatures(const document::LogEntry& entry) {
  const Bytes uid(entry.root.bytes().begin(), entry.root.bytes().end());
  const auto checked = document::signing_payload(document::Intent::edit(entry.root, entry.time));
  std::vector<const document::Signature*> chosen;
  for (const document::Signature& s : *entry.signatures) {
    if (s.uid != uid || !s.signer_id) continue;
    auto same = std::find_if(chosen.begin(), chosen.end(), [&](const auto* c) { return c->signer_id == s.signer_id; });
    if (same == chosen.end()) {
      chosen.push_back(&s);
    } else if (checked && s.claim == checked.value() && (*same)->claim != checked.value()) {
      *same = &s;
    }
  }
  return chosen;
}

cbor::Value proof_entry(const document::LogEntry& entry, const std::vector<const document::Signature*>& signatures) {
  cbor::Array signed_by;
  for (const document::Signature* s : signatures) signed_by.push_back(s->to_cbor());
  return cbor::Value::map({{text_key(pf::kEntry), cbor::Value::bytes(entry.cbor)},
                           {text_key(pf::kSigned), cbor::Value::array(std::move(signed_by))}});
}

// The ids of the signers the store's answer lists.
std::set<Bytes> listed_by(const identity_rule::RememberedIdentityLog& answer) {
  std::set<Bytes> out;
  for (const auto& [id, fate] : answer.signers()) {
    if (fate.current) out.insert(id);
  }
  return out;
}

// {genesis, entries} of one identity's log: of the entries that count and
// edit the signer list, in merge order, those the core needs to list the
// signers they list, and no other, each with the one signature by which it
// counted there (any other signature, a removed device's say, would only
// grow the proof); none when the genesis is not held, the proof would not
// fit a certificate, or the core would read other signers than the store
// lists. `log`: the log in merge order, or only its entries without a prev
// and those that edit the signer list (the others are passed over here
// anyway); `passed_over`: the entries of the stored log that do not count;
// `listed`: the signers the store lists.
std::optional<cbor::Value> proof_of(const std::vector<document::LogEntry>& log,
                                    const std::set<document::Hash>& passed_over, const std::set<Bytes>& listed) {
  if (log.empty() || log.front().prev) return std::nullopt;
  std::vector<const document::LogEntry*> edits;
  std::vector<std::vector<const document::Signature*>> signatures;
  cbor::Array entries;
  for (auto it = std::next(log.begin()); it != log.end(); ++it) {
    if (passed_over.contains(it->hash) || !it->signatures) continue;
    auto envelope = document::Document::from_cbor(it->cbor);
    if (!envelope || !identity_rule::edits_signers(envelope.value())) continue;
    edits.push_back(&*it);
    signatures.push_back(proving_signatures(*it));
    entries.push_back(proof_entry(*it, signatures.back()));
  }
  const cbor::Value genesis = cbor::Value::bytes(log.front().cbor);
  auto whole = cbor::encode(
      cbor::Value::map({{text_key(pf::kGenesis), genesis}, {text_key(pf::kEntries), cbor::Value::array(entries)}}));
  if (!whole) return std::nullopt;
  const auto needed = velk_signer_proof_needed(log.front().hash.bytes().data(), whole.value());
  if (!needed || needed->entries.size() > pf::kMaxEntries) return std::nullopt;
  std::set<Bytes> proven;
  for (const velk_id32& id : needed->signers) proven.emplace(id.begin(), id.end());
  if (proven != listed) return std::nullopt;
  cbor::Array carried;
  for (std::size_t k = 0; k < needed->entries.size(); ++k) {
    const std::size_t i = needed->entries[k];
    const Bytes counted(needed->signed_by[k].begin(), needed->signed_by[k].end());
    std::vector<const document::Signature*> one;
    for (const document::Signature* s : signatures[i]) {
      if (s->signer_id == counted) one = {s};
    }
    carried.push_back(proof_entry(*edits[i], one));
  }
  cbor::Value proof = cbor::Value::map({{text_key(pf::kGenesis), genesis},
                                        {text_key(pf::kEntries), cbor::Value::array(std::move(carried))}});
  auto size = cbor::encoded_size(proof);
  if (!size || size.value() > pf::kMaxProofSize) return std::nullopt;
  return proof;
}

}  // namespace

std::optional<std::optional<cbor::Value>> SignerProofPusher::build(const document::DocumentStore& store,
                                                                    const document::Hash& root, Held& held,
                                                                    bool versioned) {
  document::PersistenceBackend& db = *store.persistence;
  if (!versioned) held.log = SignerEditLog{};
  if (!held.log.catch_up(db, root, versioned)) return std::nullopt;
  // The stored log's answer, remembered per version: the store found it
  // when it took the entries. Read once, so that what it passes over and
  // whom it lists are of one content of the log. A log that could not be
  // read is no empty log: nothing is built, and the next push reads again.
  const auto answer = identity_rule::stored_answer(store, root);
  if (!answer) return std::nullopt;
  if (!answer.value()) return std::optional<cbor::Value>{};  // no log: nothing to prove
  const std::set<document::Hash> passed_over = answer.value()->passed_over();
  auto entries = held.log.entries(db, passed_over);
  if (!entries) {
    held.log = SignerEditLog{};
    if (!held.log.catch_up(db, root, versioned)) return std::nullopt;
    entries = held.log.entries(db, passed_over);
    if (!entries) return std::nullopt;
  }
  auto proof = proof_of(*entries, passed_over, listed_by(*answer.value()));
  return std::optional<cbor::Value>{proof ? std::move(*proof) : cbor::Value::null()};
}

void SignerProofPusher::run(const MirrorEnv& env) {
  if (env.store == nullptr) return;
  auto list = env.core("identity.list", cbor::Value::array());
  if (!list || !list->is_array()) return;
  for (const cbor::Value& entry : list->as_array()) {
    auto uid = own_identity_uid(entry);
    auto root = uid ? document::Hash::from_bytes(*uid) : std::nullopt;
    if (!root) continue;
    // Read before the log: an entry stored meanwhile moves it again.
    auto version = env.store->persistence->log_version(*root);
    if (!version) continue;
    Held& held = held_[*uid];
    // A backend that cannot tell whether the log changed has it read whole.
    const bool versioned = version.value().has_value();
    if (!versioned || held.version != version.value()) {
      auto built = build(*env.store, *root, held, versioned);
      if (!built) continue;  // read again at the next push
      // The log is read before the store's answer: an entry stored in
      // between makes them disagree on the signers, and what was built
      // would withdraw the core's proof for nothing. Built again then.
      if (versioned) {
        auto after = env.store->persistence->log_version(*root);
        if (!after || after.value() != version.value()) continue;
      }
      held.proof = std::move(*built);
      held.version = version.value();
    }
    if (!held.proof || held.proof == held.handed) continue;
    // A null proof withdraws the one handed before.
    auto taken = env.core("identity.update",
                          cbor::Value::array({cbor::Value::bytes(*uid), cbor::Value::map({{text_key(pf::kProof), *held.proof}})}));
    // Refused or not answered: handed again at the next push.
    if (taken) held.handed = held.proof;
  }
}

}  // namespace velk::dashboard
