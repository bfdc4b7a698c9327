#include "velk/dashboard/hosts_left.h"

#include <map>
#include <optional>

#include "velk/dashboard/identity_views.h"
#include "velk/dashboard/remembered_signers.h"
#include "velk/document/document.h"
#include "velk/document/editing/update.h"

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
    if (pulled == u.pull.end() || !u.pull.contains("signers") || !pulled->second.is_map()) continue;
    if (auto id = cbor_map_text_or_hex(pulled->second, "hostId")) words[*id] = LastWord{std::nullopt, true};
  }
  std::set<std::string> left;
  for (const auto& [id, word] : words) {
    if (word.left_with_removal || (word.tied_to && removed_signers.contains(*word.tied_to))) left.insert(id);
  }
  return left;
}

std::set<std::string> read_hosts_left(const RenderedDb& rendered, const Bytes& uid,
                                      const document::DocumentStore* store) {
  const auto root = document::Hash::from_bytes(uid);
  if (store == nullptr || !store->persistence || !root) return {};
  const auto log = merge_ordered_log(*store->persistence, *root);
  if (!log) return {};
  const std::set<std::string> removed = read_signer_history(rendered, uid, store).removed;
  if (removed.empty()) return {};
  return hosts_left_in_log(*log, stored_passed_over(*store, *root).value_or(std::set<document::Hash>{}), removed);
}

}  // namespace velk::dashboard
