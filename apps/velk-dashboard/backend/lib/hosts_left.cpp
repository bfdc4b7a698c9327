/*
 * Finds the hosts that have left an identity by folding its log, in merge order, into one last
 * word per host id. A host has left when that word is a pull made together with a pull of signers,
 * or a tie to a signer since removed. read_hosts_left loads and sorts the log, takes the removed
 * signers and the entries that do not count from identity_rule::answer_of, and passes them to
 * hosts_left_in_log.
 */
#include "velk/dashboard/hosts_left.h"

#include <algorithm>
#include <map>
#include <optional>

#include "identity_log_cache.h"
#include "velk/dashboard/identity_views.h"
#include "velk/document/document.h"
#include "velk/document/editing/update.h"
#include "velk/document/hex.h"
#include "velk/document/store_ops/apply_envelope.h"
#include "velk/document/store_ops/entry_allowed.h"

namespace velk::dashboard {

namespace {

// The last word of the log on one host: tied to a signer, or taken out with
// a signer's removal.
struct LastWord {
  std::optional<std::string> tied_to;
  bool left_with_removal = false;
};

void note_ties(const cbor::Value& hosts, std::map<std::string, LastWord>& words) {
  const auto note = [&](const cbor::Value& host) {
    if (!host.is_map()) return;
    auto id = cbor_map_text_or_hex(host, "hostId");
    auto signer = cbor_map_text_or_hex(host, "signerId");
    // Replaces any earlier word, so a host pulled with a signer and tied again later is judged by
    // its new signer. A host lacking either id changes nothing.
    if (id && signer) words[*id] = LastWord{signer, false};
  };
  if (hosts.is_array()) {
    for (const cbor::Value& host : hosts.as_array()) note(host);
  } else if (const cbor::Value* each = hosts.is_map() ? hosts.find("$each") : nullptr; each && each->is_array()) {
    for (const cbor::Value& host : each->as_array()) note(host);
  } else {
    note(hosts);
  }
}

}  // namespace

std::set<std::string> hosts_left_in_log(const std::vector<document::LogEntry>& merge_ordered,
                                        const std::set<document::Hash>& passed_over,
                                        const std::set<std::string>& removed_signers) {
  std::map<std::string, LastWord> words;
  for (std::size_t i = 0; i < merge_ordered.size(); ++i) {
    if (passed_over.contains(merge_ordered[i].hash)) continue;
    auto envelope = document::Document::from_cbor(merge_ordered[i].cbor);
    if (!envelope) continue;
    // Goes by position, not by the first entry that counts: only entry 0 holds its hosts at the
    // top level, the others under "update".
    if (i == 0) {
      if (const cbor::Value* hosts = envelope.value().get("hosts")) note_ties(*hosts, words);
      continue;
    }
    const cbor::Value* raw = envelope.value().get("update");
    if (raw == nullptr) continue;
    auto update = document::parse_update(*raw);
    if (!update) continue;
    const document::Update& u = update.value();
    if (auto set = u.set.find("hosts"); set != u.set.end()) note_ties(set->second, words);
    if (auto push = u.push.find("hosts"); push != u.push.end()) note_ties(push->second, words);
    auto pulled = u.pull.find("hosts");
    // A pull of hosts without one of signers in the same update leaves the last word as it was.
    if (pulled == u.pull.end() || !u.pull.contains("signers") || !pulled->second.is_map()) continue;
    if (auto id = cbor_map_text_or_hex(pulled->second, "hostId")) words[*id] = LastWord{std::nullopt, true};
  }
  std::set<std::string> left;
  for (const auto& [id, word] : words) {
    // A host tied to a1 and later to b2 stays when only a1 is removed, since just the b2 tie is
    // kept.
    if (word.left_with_removal || (word.tied_to && removed_signers.contains(*word.tied_to))) left.insert(id);
  }
  return left;
}

// Gives nullopt only when reading the log fails; a missing store or an empty log gives an empty
// set.
std::optional<std::set<std::string>> read_hosts_left(const Bytes& uid, const document::DocumentStore* store) {
  const auto root = document::Hash::from_bytes(uid);
  if (store == nullptr || !store->persistence || !root) return std::set<std::string>{};
  // The log's version read before and after it: the answer remembered
  // under it is of this log only when no entry was stored meanwhile.
  const auto before = store->persistence->log_version(*root);
  auto log = store->persistence->log_for_root(*root);
  if (!log) return std::nullopt;
  if (log->empty()) return std::set<std::string>{};
  const auto after = store->persistence->log_version(*root);
  const bool settled = before && after && before.value() == after.value();
  std::sort(log->begin(), log->end(), document::merge_order_less);
  // Who is removed and what does not count, from the log read here.
  const auto answer = identity_rule::answer_of(*log, document::entry_allowed(*store),
                                               settled ? before.value() : std::nullopt);
  // Removed ids come as raw bytes and are hex-encoded to compare with the text of the ties.
  std::set<std::string> removed;
  for (const Bytes& id : answer->removed()) removed.insert(document::hex_encode(id));
  if (removed.empty()) return std::set<std::string>{};
  return hosts_left_in_log(*log, answer->passed_over(), removed);
}

}  // namespace velk::dashboard
