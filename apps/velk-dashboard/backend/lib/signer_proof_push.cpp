#include "velk/dashboard/signer_proof_push.h"

#include "velk/dashboard/core_mirror.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "velk/cbor/codec.h"
#include "velk/core/identity/signer_proof_format.h"
#include "velk/dashboard/remembered_signers.h"
#include "velk/document/store_ops/apply_envelope.h"

namespace velk::dashboard {

namespace {

namespace pf = velk_signer_proof;

// Whether an entry's update names the signer list (or a path below it).
bool changes_signers(const document::LogEntry& entry) {
  auto envelope = document::Document::from_cbor(entry.cbor);
  if (!envelope) return false;
  const cbor::Value* update = envelope.value().get(pf::kUpdate);
  if (update == nullptr || !update->is_map()) return false;
  for (const auto& [op, paths] : update->as_map()) {
    if (!paths.is_map()) continue;
    for (const auto& [path, operand] : paths.as_map()) {
      if (!path.is_text()) continue;
      const std::string_view p = path.as_text();
      if (p == pf::kSigners || p.starts_with(std::string(pf::kSigners) + ".")) return true;
    }
  }
  return false;
}

// The entry's signatures a core can prove a signer by: the identity's, each
// naming its signer, one per signer. The store keeps one per signer, with
// the claim it checked; a log an earlier version stored may hold a signer's
// signature under several claims (copies relayed under other claims), of
// which the one with the claim the store checks against is taken.
cbor::Array proving_signatures(const document::LogEntry& entry) {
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
  cbor::Array out;
  for (const document::Signature* s : chosen) out.push_back(s->to_cbor());
  return out;
}

// {genesis, entries} of one identity's log in merge order; none when the
// genesis is not held or the proof would not fit a certificate.
std::optional<cbor::Value> proof_of(const std::vector<document::LogEntry>& log, const document::DocumentStore& store) {
  if (log.empty() || log.front().prev) return std::nullopt;
  // `log` is the log as stored: its answer is remembered per version.
  const std::set<document::Hash> passed_over =
      stored_passed_over(store, log.front().hash).value_or(std::set<document::Hash>{});
  cbor::Array entries;
  for (auto it = std::next(log.begin()); it != log.end(); ++it) {
    if (passed_over.contains(it->hash) || !it->signatures || !changes_signers(*it)) continue;
    entries.push_back(cbor::Value::map({{text_key(pf::kEntry), cbor::Value::bytes(it->cbor)},
                                        {text_key(pf::kSigned), cbor::Value::array(proving_signatures(*it))}}));
  }
  if (entries.size() > pf::kMaxEntries) return std::nullopt;
  cbor::Value proof = cbor::Value::map({{text_key(pf::kGenesis), cbor::Value::bytes(log.front().cbor)},
                                        {text_key(pf::kEntries), cbor::Value::array(std::move(entries))}});
  auto size = cbor::encoded_size(proof);
  if (!size || size.value() > pf::kMaxProofSize) return std::nullopt;
  return proof;
}

}  // namespace

void SignerProofPusher::run(const MirrorEnv& env) {
  if (env.store == nullptr) return;
  auto list = env.core("identity.list", cbor::Value::array());
  if (!list || !list->is_array()) return;
  for (const cbor::Value& entry : list->as_array()) {
    auto uid = own_identity_uid(entry);
    auto root = uid ? document::Hash::from_bytes(*uid) : std::nullopt;
    if (!root) continue;
    auto log = env.store->persistence->log_for_root(*root);
    if (!log) continue;
    std::sort(log.value().begin(), log.value().end(), document::merge_order_less);
    auto proof = proof_of(log.value(), *env.store);
    if (!proof) continue;
    if (const auto handed = handed_.find(*uid); handed != handed_.end() && handed->second == *proof) continue;
    auto taken = env.core("identity.update",
                          cbor::Value::array({cbor::Value::bytes(*uid), cbor::Value::map({{text_key(pf::kProof), *proof}})}));
    // Refused or not answered: handed again at the next push.
    if (taken) handed_[*uid] = std::move(*proof);
  }
}

}  // namespace velk::dashboard
