// The model of an exhaustive search of the identity document's signer rule
// over small logs. Ann's signers: her phone (the genesis's), her tablet and
// her laptop, each a key whose SHA-256 is its signer id. A stolen device's
// thief keeps its key and every entry it saw, and writes what it likes:
// entries signed by that key, by keys it adds, by keys it lists under
// another signer's id, or signatures it makes up; another identity (Bob)
// writes what the write rules let it.
//
// A signature here is what a key makes of one entry (keyed_signature). It
// holds when the key whose SHA-256 is the id it names made it of that
// entry; a device checks nothing else.
//
// A device keeps, of the copies of one entry it was offered, every
// signature that holds, joined as the store keeps them; an entry none of
// whose signatures holds is refused. The rule reads the log in merge order,
// so the order in which a device took its entries cannot matter to the
// model; the store run (identity_rule_search_store.h) takes them in several
// orders and replies and shows that the store keeps that so.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "identity_log_fixture.h"
#include "identity_write_rules.h"
#include "keyed_signatures.h"
#include "velk/dashboard/document_types.h"
#include "velk/dashboard/remembered_signers.h"
#include "velk/dashboard/signers_from_log.h"
#include "velk/document/document.h"
#include "velk/document/editing/apply.h"
#include "velk/document/editing/update.h"
#include "velk/document/store.h"
#include "velk/document/store_ops/apply_envelope.h"
#include "velk/document/store_ops/entry_allowed.h"

namespace velk::dashboard::testing::search {

// Keys, by the byte they repeat: Ann's devices, keys the thieves add, one
// nobody ever lists, the key a thief lists under another signer's id, and
// Bob's.
inline constexpr std::uint8_t kPhone = 1, kTablet = 2, kLaptop = 3, kAdded = 4, kThiefKey = 9, kThiefKey2 = 10,
                              kTabletThiefKey = 11, kStranger = 12, kRogue = 0xee, kBob = 0xb0;

// How a test names a signer id: the key whose hash it is.
inline std::string id_label(const Bytes& id) {
  for (const std::uint8_t key :
       {kPhone, kTablet, kLaptop, kAdded, kThiefKey, kThiefKey2, kTabletThiefKey, kStranger, kRogue, kBob}) {
    if (id == signer_id(key)) {
      static const char* hex = "0123456789abcdef";
      return std::string{hex[key >> 4], hex[key & 15]};
    }
  }
  return "?";
}

inline cbor::Value text(const char* s) { return cbor::Value::text(s); }

// `key` listed under the id of the signer `as` (its own id when `as` is it).
inline cbor::Value listed_as(std::uint8_t as, std::uint8_t key) { return listing(signer_id(as), signer_key(key)); }
// The whole signer list set again.
inline cbor::Value set_signers(std::vector<cbor::Value> items) {
  return signers_op("$set", cbor::Value::array(std::move(items)));
}
inline cbor::Value open_rules() {
  return cbor::Value::map(
      {{text("$set"), cbor::Value::map({{text("write"), cbor::Value::map({{text("*"), text("any")},
                                                                          {text("$delete"), text("hash")}})}})}});
}
inline cbor::Value deletion() { return cbor::Value::map({{text("$delete"), cbor::Value::boolean(true)}}); }
inline cbor::Value restore() { return cbor::Value::map({{text("$restore"), cbor::Value::boolean(true)}}); }

// A signature: made with `key`, naming the signer `as` (the key's own id
// unless it is forged).
struct Sig {
  std::uint8_t key;
  std::uint8_t as;
};
inline Sig by(std::uint8_t key) { return {key, key}; }
inline Sig forged(std::uint8_t key, std::uint8_t as) { return {key, as}; }

inline document::Signature signature(const Bytes& writer, const document::Hash& hash, Sig sig) {
  return document::Signature{writer, "ed25519", keyed_signature(signer_key(sig.key), hash), signer_id(sig.as),
                             std::nullopt};
}

// Whether a signature holds: the key whose hash is the id it names (of the
// keys above: no other exists here) made it.
inline bool holds(const document::Signature& s, const document::Hash& hash) {
  if (!s.signer_id) return false;
  for (const std::uint8_t key :
       {kPhone, kTablet, kLaptop, kAdded, kThiefKey, kThiefKey2, kTabletThiefKey, kStranger, kRogue, kBob}) {
    if (*s.signer_id == signer_id(key)) return s.sign == keyed_signature(signer_key(key), hash);
  }
  return false;
}

// An item a device may hold: an entry, or a copy of one (same bytes and
// hash, other signatures).
struct Item {
  document::LogEntry entry;
  std::string label;
  bool thief = false;             // written or signed by a thief (or Bob)
  const Item* copy_of = nullptr;  // a copy of that entry of Ann's
  bool malformed = false;         // lists a signer under an id not its key's hash
};

// Ann's identity document as a device makes it, listing `signers`.
inline document::LogEntry ann_genesis(cbor::Array signers) {
  document::Document genesis;
  genesis.set("name", text("Ann"));
  genesis.set("time", cbor::Value::integer(100));
  genesis.set("_type", text("identity"));
  genesis.set("share", cbor::Value::map({{text("self"), cbor::Value::boolean(true)}}));
  genesis.set("write", cbor::Value::map({{text("*"), text("hash")}, {text("$delete"), text("hash")}}));
  genesis.set("signers", cbor::Value::array(std::move(signers)));
  const Bytes data = genesis.hashable_bytes().value();
  const document::Hash root = document::sha256_digest(data);
  return document::LogEntry{root, std::nullopt, root, std::string("identity"), 100, 0, data, std::nullopt};
}

class Ann {
 public:
  Ann()
      : genesis_(ann_genesis({signer_element(kPhone)})),
        root_(genesis_.hash),
        uid_(root_.bytes().begin(), root_.bytes().end()) {}

  const Bytes& uid() const { return uid_; }
  const document::LogEntry& genesis() const { return genesis_; }
  static Bytes bob() { return Bytes(32, kBob); }

  // An entry written by `writer` (Ann when empty) after `prev` (the genesis
  // when none), signed with `sigs`, with notes in its envelope.
  document::LogEntry entry(std::int64_t time, std::vector<Sig> sigs, cbor::Value update,
                           std::vector<std::pair<std::string, cbor::Value>> notes = {}, const Bytes& writer = {},
                           const document::Hash* prev = nullptr) const {
    const Bytes& by = writer.empty() ? uid_ : writer;
    document::Document envelope;
    envelope.set("root", cbor::Value::bytes(uid_));
    envelope.set("prev", cbor::Value::bytes(prev ? Bytes(prev->bytes().begin(), prev->bytes().end()) : uid_));
    envelope.set("uid", cbor::Value::bytes(by));
    envelope.set("time", cbor::Value::integer(time));
    envelope.set("_type", text("identity"));
    envelope.set("update", std::move(update));
    for (auto& [key, value] : notes) envelope.set(key, std::move(value));
    const Bytes data = envelope.hashable_bytes().value();
    const document::Hash hash = document::sha256_digest(data);
    std::vector<document::Signature> signatures;
    for (const Sig sig : sigs) signatures.push_back(signature(by, hash, sig));
    return document::LogEntry{hash, prev ? *prev : root_, root_, std::string("identity"), time, 0,
                              data, std::move(signatures)};
  }

  // The same entry with `sigs` as its signatures.
  document::LogEntry copy(const document::LogEntry& original, std::vector<Sig> sigs) const {
    document::LogEntry out = original;
    out.signatures = std::vector<document::Signature>{};
    const Bytes writer = document::Document::from_cbor(original.cbor).value().uid().value_or(uid_);
    for (const Sig sig : sigs) out.signatures->push_back(signature(writer, original.hash, sig));
    return out;
  }

  // The genuine signatures of `original` and `more`.
  document::LogEntry cosigned(const document::LogEntry& original, std::vector<Sig> more) const {
    document::LogEntry out = copy(original, std::move(more));
    out.signatures->insert(out.signatures->begin(), original.signatures->begin(), original.signatures->end());
    return out;
  }

 private:
  document::LogEntry genesis_;
  document::Hash root_;
  Bytes uid_;
};

inline cbor::Value hash_list(const std::vector<const document::LogEntry*>& entries) {
  cbor::Array out;
  for (const auto* e : entries)
    out.push_back(cbor::Value::bytes(Bytes(e->hash.bytes().begin(), e->hash.bytes().end())));
  return cbor::Value::array(std::move(out));
}

inline std::vector<std::pair<std::string, cbor::Value>> removal_notes(
    std::vector<std::uint8_t> removed, const std::vector<const document::LogEntry*>& kept) {
  cbor::Array ids;
  for (const std::uint8_t key : removed) ids.push_back(cbor::Value::bytes(signer_id(key)));
  return {{kRemovedSigners, cbor::Value::array(std::move(ids))}, {kKeptEntries, hash_list(kept)}};
}

// What a device ends with: its signers and their history, and its document.
struct Outcome {
  std::map<Bytes, SignerFate> signers;
  Bytes state;
  bool deleted = false;
  bool operator==(const Outcome& o) const {
    if (state != o.state || deleted != o.deleted || signers.size() != o.signers.size()) return false;
    for (const auto& [id, fate] : signers) {
      const auto other = o.signers.find(id);
      if (other == o.signers.end() || other->second.current != fate.current ||
          other->second.removed_at != fate.removed_at || other->second.pubkey != fate.pubkey) {
        return false;
      }
    }
    return true;
  }
};

// What `log`'s device ends with: its rows and remembered signers.
inline Outcome shown_by(const IdentityLog& log) {
  Outcome out;
  const auto row = log.store->persistence->get_document(log.root).value();
  const auto trashed = log.store->persistence->get_trash(log.root).value();
  if (row) out.state = row->doc.hashable_bytes().value();
  if (!row && trashed) out.state = trashed->doc.hashable_bytes().value();
  out.deleted = !row;
  out.signers = stored_signers(*log.store, log.root).value_or(std::map<Bytes, SignerFate>{});
  return out;
}

inline std::string describe_signers(const std::map<Bytes, SignerFate>& signers) {
  std::string out;
  for (const auto& [id, fate] : signers) {
    out += " " + id_label(id) + (fate.pubkey == signer_key(kRogue) ? "[key ee]" : "") +
           (fate.current ? "" : "(removed@" + std::to_string(fate.removed_at) + ")");
  }
  return out;
}

inline std::string describe(const Outcome& o) {
  std::string out = "signers:" + describe_signers(o.signers);
  auto doc = document::Document::from_cbor(o.state);
  const cbor::Value* name = doc ? doc->get("name") : nullptr;
  out += " name: " + (name && name->is_text() ? name->as_text() : std::string("?"));
  const cbor::Value* write = doc ? doc->get("write") : nullptr;
  out += write && write->find("signers") ? " (signers locked)" : "";
  out += write && write->find("*") && write->find("*")->is_text() && write->find("*")->as_text() == "any"
             ? " (rules opened)"
             : "";
  out += o.deleted ? " deleted" : "";
  return out;
}

// The log a device keeps of `items` and what the rule makes of a log.
class Evaluator {
 public:
  explicit Evaluator(const Ann& ann) : ann_(ann) {
    store_ = std::make_shared<document::DocumentStore>(nullptr);
    register_dashboard_types(*store_);
    allowed_ = document::entry_allowed(*store_);
  }

  // In merge order: every entry with the signatures of its copies that
  // hold; an entry with none is refused. One that lists a signer under an
  // id not its key's hash stays: the rule must pass it over as the intake
  // refuses it.
  std::vector<document::LogEntry> log_of(const std::vector<const Item*>& items) const {
    std::map<document::Hash, document::LogEntry> by_hash;
    for (const Item* item : items) {
      std::vector<document::Signature> good;
      for (const auto& s : *item->entry.signatures) {
        if (holds(s, item->entry.hash)) good.push_back(s);
      }
      if (good.empty()) continue;
      auto [it, fresh] = by_hash.try_emplace(item->entry.hash, item->entry);
      if (fresh) {
        it->second.signatures = std::move(good);
        continue;
      }
      auto& signatures = *it->second.signatures;
      for (const auto& s : good) {
        if (std::find(signatures.begin(), signatures.end(), s) == signatures.end()) signatures.push_back(s);
      }
    }
    std::vector<document::LogEntry> log{ann_.genesis()};
    for (auto& [hash, entry] : by_hash) log.push_back(std::move(entry));
    std::sort(log.begin(), log.end(), document::merge_order_less);
    return log;
  }

  // A plain replay of a log in merge order: the rule's signers, and the
  // entries it counts applied one after another; the entries it passes
  // over go to `passed` when asked.
  Outcome replay(const std::vector<document::LogEntry>& log, std::set<document::Hash>* passed = nullptr) const {
    SignersFromLog history = signers_from_log(log, allowed_);
    Outcome out;
    out.signers = history.signers;
    auto state = document::Document::from_cbor(log.front().cbor).value();
    for (std::size_t i = 1; i < log.size(); ++i) {
      if (history.passed_over.contains(log[i].hash)) continue;
      auto envelope = document::Document::from_cbor(log[i].cbor).value();
      auto update = document::parse_update(*envelope.get("update")).value();
      auto applied = document::apply_update(state.value(), update).value();
      if (!applied) {
        out.deleted = true;
        continue;
      }
      state = document::Document::from_value(std::move(*applied)).value();
      if (update.is_restore) out.deleted = false;
    }
    out.state = state.hashable_bytes().value();
    if (passed != nullptr) *passed = std::move(history.passed_over);
    return out;
  }

  Outcome outcome(const std::vector<const Item*>& items) const { return replay(log_of(items)); }

  // The entries of a log that do not count.
  std::set<document::Hash> passed_over(const std::vector<document::LogEntry>& log) const {
    return signers_from_log(log, allowed_).passed_over;
  }

 private:
  const Ann& ann_;
  std::shared_ptr<document::DocumentStore> store_;
  document::EntryAllowed allowed_;
};

}  // namespace velk::dashboard::testing::search
