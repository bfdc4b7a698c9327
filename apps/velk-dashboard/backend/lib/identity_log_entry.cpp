#include "identity_log_entry.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velk/cbor/reader.h"
#include "velk/core/identity/signer_proof.h"
#include "velk/document/cbor.h"
#include "velk/dashboard/identity_views.h"

namespace velk::dashboard::identity_rule {

namespace {

using document::Hash;
using document::LogEntry;
using document::Update;

// Whether `path` is `field` or a path inside it.
bool in_field(std::string_view path, std::string_view field) {
  return path == field || (path.starts_with(field) && (path[field.size()] == '.' || path[field.size()] == '['));
}

// A signer's id or key: bytes, as the core reads them.
std::optional<Bytes> id_or_key(const cbor::Value& element, std::string_view key) {
  const cbor::Value* v = element.find(key);
  return v != nullptr && v->is_bytes() ? std::optional(v->as_bytes()) : std::nullopt;
}

// A signer's listing: its key of 32 bytes, and its id, which is the key's
// SHA-256. An id then names one key for good, on every device.
bool is_listing(const cbor::Value& element) {
  if (!element.is_map()) return false;
  const auto id = id_or_key(element, "signerId");
  const auto key = id_or_key(element, "pubkey");
  if (!id || !key || key->size() != 32) return false;
  const Hash digest = document::sha256_digest(*key);
  return std::equal(id->begin(), id->end(), digest.bytes().begin(), digest.bytes().end());
}

bool all_listings(const cbor::Value& list) {
  return list.is_array() && std::all_of(list.as_array().begin(), list.as_array().end(), is_listing);
}

// A pull's match: by id or key (or both), each of 32 bytes.
bool is_signer_match(const cbor::Value& operand) {
  return operand.is_map() && std::all_of(operand.as_map().begin(), operand.as_map().end(), [](const auto& field) {
           return field.first.is_text() && (field.first.as_text() == "signerId" || field.first.as_text() == "pubkey") &&
                  field.second.is_bytes() && field.second.as_bytes().size() == 32;
         });
}

// Every path an update writes, whatever its operator.
std::vector<std::string_view> paths_of(const Update& update) {
  std::vector<std::string_view> out(update.unset.begin(), update.unset.end());
  const auto add = [&](const auto& map) {
    for (const auto& entry : map) out.push_back(entry.first);
  };
  add(update.set), add(update.inc), add(update.push), add(update.pull), add(update.pull_all), add(update.add_to_set);
  return out;
}

// The listings a raw update writes into the signer list, each id with its
// key; none when it edits the list in any form but the one the core's
// signer proof reads too (the entry is malformed then): each of $set (a
// list of listings), $unset, $push (a listing), $addToSet (a listing, or
// $each of listings) and $pull (a match by id or key) at most once, spelled
// so and on the path "signers" itself. The store also takes '@' for '$' and
// ':' for '.', and paths inside the list: the core would read such an edit
// otherwise, or not at all. So is an update naming one operator twice: the
// store applies both, the core only the first.
std::optional<std::map<Bytes, Bytes>> listings_written(const cbor::Value& raw) {
  std::map<Bytes, Bytes> listings;
  if (!raw.is_map()) return listings;
  const cbor::Value normalized = document::normalize_update_keys(raw);
  const cbor::Map& operators = normalized.as_map();
  for (auto op = operators.begin(); op != operators.end(); ++op) {
    if (std::any_of(operators.begin(), op, [&](const auto& before) { return before.first == op->first; })) {
      return std::nullopt;
    }
  }
  std::set<std::string> edits;
  for (std::size_t k = 0; k < raw.as_map().size(); ++k) {
    const auto& [raw_op, raw_paths] = raw.as_map()[k];
    const auto& [op, paths] = normalized.as_map()[k];
    constexpr std::array<std::string_view, 7> store_operators{"$set",  "$unset",   "$inc",     "$push",
                                                              "$pull", "$pullAll", "$addToSet"};
    if (!paths.is_map() || !op.is_text() ||
        std::find(store_operators.begin(), store_operators.end(), op.as_text()) == store_operators.end()) {
      continue;
    }
    for (std::size_t j = 0; j < paths.as_map().size(); ++j) {
      const cbor::Value& path = paths.as_map()[j].first;
      if (!path.is_text() || !in_field(path.as_text(), "signers")) continue;
      const std::string& name = op.as_text();
      if (!(raw_op == op) || !(raw_paths.as_map()[j].first == path) || path.as_text() != "signers" ||
          !edits.insert(name).second) {
        return std::nullopt;
      }
      const cbor::Value& operand = paths.as_map()[j].second;
      std::vector<const cbor::Value*> written;
      if (name == "$set" && all_listings(operand)) {
        for (const auto& element : operand.as_array()) written.push_back(&element);
      } else if (name == "$addToSet" && operand.is_map() && operand.find("$each") != nullptr) {
        if (!all_listings(*operand.find("$each"))) return std::nullopt;
        for (const auto& element : operand.find("$each")->as_array()) written.push_back(&element);
      } else if ((name == "$push" || name == "$addToSet") && is_listing(operand)) {
        written.push_back(&operand);
      } else if (name != "$unset" && !(name == "$pull" && is_signer_match(operand))) {
        return std::nullopt;
      }
      for (const cbor::Value* listing : written) {
        listings.emplace(*id_or_key(*listing, "signerId"), *id_or_key(*listing, "pubkey"));
      }
    }
  }
  return listings;
}

std::set<Hash> hashes_of(const cbor::Value* list) {
  std::set<Hash> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& item : list->as_array()) {
    if (!item.is_bytes()) continue;
    if (auto hash = Hash::from_bytes(item.as_bytes())) out.insert(*hash);
  }
  return out;
}

std::set<Bytes> ids_of(const cbor::Value& list) {
  std::set<Bytes> out;
  for (const auto& item : list.as_array()) {
    if (item.is_bytes() && !item.as_bytes().empty()) out.insert(item.as_bytes());
  }
  return out;
}

// The signer ids an update pulls by id ({$pull: {signers: {signerId: X}}})
// and does not list again: how removals were written before they named
// what they remove.
std::set<Bytes> pulled_by_id(const Update& update) {
  std::set<Bytes> out;
  const auto pulled = update.pull.find("signers");
  if (pulled == update.pull.end() || !pulled->second.is_map()) return out;
  if (auto id = id_or_key(pulled->second, "signerId")) out.insert(*id);
  const auto pushed = update.push.find("signers");
  if (pushed != update.push.end() && pushed->second.is_map()) {
    if (auto id = id_or_key(pushed->second, "signerId")) out.erase(*id);
  }
  return out;
}

// What an entry of the identity removes and keeps: the signers its
// "removes" names (an entry written before removals named them: those it
// pulls by id) and the entries its "keep" names, none without one. Of
// those, when the log before it is known, only the ones an entry before it
// lists (the genesis included): an id nothing listed has no listing to end
// and no signature that stands to pass over, so naming it removes nobody.
void read_removal(ReadEntry& entry, const document::Document& envelope, const std::optional<Update>& update,
                  const std::set<Bytes>* listed_before) {
  const cbor::Value* removes = envelope.get(kRemovedSigners);
  if (removes != nullptr && removes->is_array()) {
    entry.removes = ids_of(*removes);
  } else if (update) {
    entry.removes = pulled_by_id(*update);
  }
  if (entry.removes && listed_before != nullptr) {
    std::erase_if(*entry.removes, [&](const Bytes& id) { return !listed_before->contains(id); });
  }
  entry.takes_off = entry.removes && !entry.removes->empty();
  // An entry that removes nobody, or is signed only by signers it removes,
  // makes a plain change: a removal stands by a signer it leaves listed.
  if (entry.removes && (entry.removes->empty() || std::includes(entry.removes->begin(), entry.removes->end(),
                                                                 entry.signers.begin(), entry.signers.end()))) {
    entry.removes.reset();
  }
  if (entry.removes) entry.keeps = hashes_of(envelope.get(kKeptEntries));
}

std::optional<std::string> never_counts(const LogEntry& entry, const document::Document& envelope,
                                        const std::optional<Update>& update) {
  constexpr std::string_view malformed =
      "a signer listing, or an edit of the signer list, in another form than signers are read in";
  if (!entry.prev) {
    const cbor::Value* signers = envelope.get("signers");
    if (signers != nullptr && !all_listings(*signers)) return std::string(malformed);
    // Other cores learn the first signers from the genesis through the
    // core's proof: one it would read otherwise, or not at all, is not taken.
    if (!velk_signer_genesis_readable(entry.root.bytes().data(), entry.cbor)) {
      return std::string("a genesis that a signer proof cannot carry");
    }
    return std::nullopt;
  }
  const cbor::Value* raw_update = envelope.get("update");
  if (raw_update != nullptr && !listings_written(*raw_update)) return std::string(malformed);
  // Only the identity itself changes who may sign for it or write it: its
  // signer list, its write rules, its parent (whose child rules would judge
  // it) and its type (signers are read only from an identity).
  const Bytes identity(entry.root.bytes().begin(), entry.root.bytes().end());
  if (update && envelope.uid().value_or(Bytes{}) != identity && touches_fields(*update, {"signers", "write", "parent", "_type"})) {
    return std::string("only the identity itself changes its signers, write rules, parent or type");
  }
  // Other cores learn the signers from these entries through the core's
  // proof: an edit of the list it would read otherwise, or not at all, is
  // one the store must not count either.
  if (edits_signers(envelope) && !velk_signer_entry_readable(entry.root.bytes().data(), entry.cbor)) {
    return std::string("an edit of the signer list that a signer proof cannot carry");
  }
  return std::nullopt;
}

}  // namespace

bool edits_signers(const document::Document& envelope) {
  const cbor::Value* update = envelope.get("update");
  if (update == nullptr || !update->is_map()) return false;
  for (const auto& [op, paths] : update->as_map()) {
    if (!paths.is_map()) continue;
    for (const auto& [path, operand] : paths.as_map()) {
      if (path.is_text() && in_field(path.as_text(), "signers")) return true;
    }
  }
  return false;
}

std::map<Bytes, Bytes> listed_signers(const document::Document& state) {
  std::map<Bytes, Bytes> out;
  const cbor::Value* signers = state.get("signers");
  if (signers == nullptr || !signers->is_array()) return out;
  for (const auto& element : signers->as_array()) {
    if (!is_listing(element)) continue;
    auto id = id_or_key(element, "signerId");
    if (!out.contains(*id)) out.emplace(std::move(*id), *id_or_key(element, "pubkey"));
  }
  return out;
}

bool touches_fields(const Update& update, std::initializer_list<std::string_view> fields) {
  const auto paths = paths_of(update);
  return std::any_of(paths.begin(), paths.end(), [&](std::string_view path) {
    return std::any_of(fields.begin(), fields.end(), [&](std::string_view field) { return in_field(path, field); });
  });
}

// Whether an update may take a listed signer off without naming it: it
// sets, unsets or pulls from the list (a $pull by key, say).
bool writes_over_signers(const Update& update) {
  return update.set.contains("signers") || update.pull.contains("signers") || update.pull_all.contains("signers") ||
         std::find(update.unset.begin(), update.unset.end(), "signers") != update.unset.end();
}

std::size_t place_in_list(const document::Document& state, const Bytes& signer) {
  const cbor::Value* signers = state.get("signers");
  if (signers == nullptr || !signers->is_array()) return 0;
  const auto& list = signers->as_array();
  for (std::size_t k = 0; k < list.size(); ++k) {
    if (list[k].is_map() && id_or_key(list[k], "signerId") == signer) return k;
  }
  return list.size();
}

std::set<Bytes> identity_signers_of(const LogEntry& entry) {
  std::set<Bytes> out;
  if (!entry.signatures) return out;
  const Bytes identity(entry.root.bytes().begin(), entry.root.bytes().end());
  for (const auto& signature : *entry.signatures) {
    if (signature.uid == identity && signature.signer_id) out.insert(*signature.signer_id);
  }
  return out;
}

std::int64_t signed_time(const document::Document& envelope) {
  const auto time = envelope.time();
  if (!time || *time > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
  return static_cast<std::int64_t>(*time);
}


ReadEntry read_entry(const LogEntry& log, const Bytes& identity, const std::set<Bytes>* listed_before) {
  ReadEntry entry;
  entry.hash = log.hash;
  entry.time = log.time;
  auto envelope = document::Document::from_cbor(log.cbor);
  if (!envelope) return entry;
  entry.signed_time = signed_time(envelope.value());
  entry.signers = identity_signers_of(log);
  entry.by_identity = envelope->uid().value_or(Bytes{}) == identity;
  std::optional<Update> update;
  const cbor::Value* raw = envelope->get("update");
  if (raw != nullptr) {
    if (auto parsed = document::parse_update(*raw)) update = std::move(parsed).value();
  }
  entry.has_update = update.has_value();
  entry.never_counts = never_counts(log, envelope.value(), update);
  entry.touches_signers = update && touches_fields(*update, {"signers"});
  entry.changes_control = update && touches_fields(*update, {"write", "parent", "_type"});
  if (update) entry.lists = listings_written(*raw).value_or(std::map<Bytes, Bytes>{});
  entry.unsigned_entry = !log.signatures.has_value();
  if (entry.by_identity) read_removal(entry, envelope.value(), update, listed_before);
  entry.writes_over_signers = update && writes_over_signers(*update);
  return entry;
}

std::optional<std::size_t> update_place(const LogEntry& entry) {
  cbor::Cursor envelope(entry.cbor);
  const auto head = envelope.head();
  if (!head || head->major != cbor::Major::Map) return std::nullopt;
  auto fields = envelope.enter();
  if (!fields) return std::nullopt;
  while (!fields->at_end()) {
    std::string key;
    const bool text = fields->head() && fields->head()->major == cbor::Major::Text && fields->append_string(key).ok();
    if (!fields->skip() || fields->at_end()) return std::nullopt;
    if (text && key == "update") return fields->position();
    if (!fields->skip()) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Update> read_update(const LogEntry& entry, std::size_t at) {
  if (at >= entry.cbor.size()) return std::nullopt;
  auto raw = document::read_cbor(std::span(entry.cbor).subspan(at));
  if (!raw) return std::nullopt;
  auto update = document::parse_update(raw.value());
  if (!update) return std::nullopt;
  return std::move(update).value();
}

}  // namespace velk::dashboard::identity_rule
