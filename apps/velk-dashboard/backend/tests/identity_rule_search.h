// An exhaustive search of the identity document's signer rule over small
// logs. Ann's signers: her phone (01, the genesis's), her tablet (02) and
// her laptop (03). The laptop is stolen: its thief keeps its key and every
// entry it saw, and writes entries of its own, signed by the laptop or by a
// key it added (09); another identity (Bob) writes what the rules let it.
// The phone then removes the laptop.
//
// Every device holds some of the entries, and of a copy the thief re-signed,
// the copy, the genuine one or both (their signatures joined, as the store
// keeps them). The rule reads a log in merge order, so the order in which a
// device took its entries cannot matter to it; the store's own tests take
// entries in every order to show that its intake keeps that so.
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

#include "velk/dashboard/document_types.h"
#include "velk/dashboard/signers_from_log.h"
#include "velk/document/document.h"
#include "velk/document/editing/apply.h"
#include "velk/document/editing/update.h"
#include "velk/document/store.h"
#include "velk/document/store_ops/apply_envelope.h"
#include "velk/document/store_ops/entry_allowed.h"

namespace velk::dashboard::testing::search {

inline constexpr std::uint8_t kPhone = 1, kTablet = 2, kLaptop = 3, kAdded = 4, kThiefKey = 9, kThiefKey2 = 10;

inline cbor::Value text(const char* s) { return cbor::Value::text(s); }

inline cbor::Value signer_item(std::uint8_t id) {
  return cbor::Value::map({{text("signerId"), cbor::Value::bytes({id})},
                           {text("pubkey"), cbor::Value::bytes(cbor::ByteString(32, id))}});
}
inline cbor::Value op(const char* name, const char* field, cbor::Value operand) {
  return cbor::Value::map({{text(name), cbor::Value::map({{text(field), std::move(operand)}})}});
}
inline cbor::Value add(std::uint8_t id) { return op("$push", "signers", signer_item(id)); }
inline cbor::Value pull(std::uint8_t id) {
  return op("$pull", "signers", cbor::Value::map({{text("signerId"), cbor::Value::bytes({id})}}));
}
inline cbor::Value retitle(const char* name) { return op("$set", "name", text(name)); }
inline cbor::Value open_rules() {
  return op("$set", "write", cbor::Value::map({{text("*"), text("any")}, {text("$delete"), text("hash")}}));
}
inline cbor::Value lock_signers() {
  return op("$set", "write",
            cbor::Value::map({{text("*"), text("hash")},
                              {text("$delete"), text("hash")},
                              {text("signers"), cbor::Value::map({{text("immutable"), cbor::Value::boolean(true)}})}}));
}
inline cbor::Value deletion() { return cbor::Value::map({{text("$delete"), cbor::Value::boolean(true)}}); }
inline cbor::Value restore() { return cbor::Value::map({{text("$restore"), cbor::Value::boolean(true)}}); }

// An item a device may hold: an entry, or a re-signed copy of one (same
// bytes and hash, other signatures).
struct Item {
  document::LogEntry entry;
  std::string label;
  bool thief = false;            // written or re-signed by the thief (or Bob)
  const Item* copy_of = nullptr;  // a re-signed copy of that honest entry
};

class Ann {
 public:
  Ann() {
    document::Document genesis;
    genesis.set("name", text("Ann"));
    genesis.set("time", cbor::Value::integer(100));
    genesis.set("_type", text("identity"));
    genesis.set("share", cbor::Value::map({{text("self"), cbor::Value::boolean(true)}}));
    genesis.set("write", cbor::Value::map({{text("*"), text("hash")}, {text("$delete"), text("hash")}}));
    genesis.set("signers", cbor::Value::array({signer_item(kPhone)}));
    const Bytes data = genesis.hashable_bytes().value();
    root_ = document::sha256_digest(data);
    uid_ = Bytes(root_.bytes().begin(), root_.bytes().end());
    genesis_ = document::LogEntry{root_, std::nullopt, root_, std::string("identity"), 100, 0, data, std::nullopt};
  }

  const Bytes& uid() const { return uid_; }
  const document::LogEntry& genesis() const { return genesis_; }

  // An entry written by `writer` (Ann when empty) and signed by `signers`
  // (Ann's signer ids, or Bob's key when Bob writes), with notes.
  document::LogEntry entry(std::int64_t time, std::vector<std::uint8_t> signers, cbor::Value update,
                           std::vector<std::pair<std::string, cbor::Value>> notes = {},
                           const Bytes& writer = {}, const document::Hash* prev = nullptr) const {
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
    for (const std::uint8_t s : signers) signatures.push_back({by, "ed25519", Bytes(64, s), Bytes{s}, std::nullopt});
    return document::LogEntry{hash, prev ? *prev : root_, root_, std::string("identity"), time, 0, data,
                              std::move(signatures)};
  }

  // The same entry signed again by `signer` alone.
  document::LogEntry resigned(const document::LogEntry& original, std::uint8_t signer) const {
    document::LogEntry copy = original;
    copy.signatures = std::vector<document::Signature>{{uid_, "ed25519", Bytes(64, signer), Bytes{signer}, std::nullopt}};
    return copy;
  }

 private:
  document::Hash root_;
  Bytes uid_;
  document::LogEntry genesis_;
};

inline cbor::Value hash_list(const std::vector<const document::LogEntry*>& entries) {
  cbor::Array out;
  for (const auto* e : entries) out.push_back(cbor::Value::bytes(Bytes(e->hash.bytes().begin(), e->hash.bytes().end())));
  return cbor::Value::array(std::move(out));
}

inline std::vector<std::pair<std::string, cbor::Value>> removal_notes(
    std::vector<std::uint8_t> removed, const std::vector<const document::LogEntry*>& kept) {
  cbor::Array ids;
  for (const std::uint8_t id : removed) ids.push_back(cbor::Value::bytes({id}));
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

inline std::string describe(const Outcome& o) {
  std::string out = "signers:";
  for (const auto& [id, fate] : o.signers) {
    out += " " + std::to_string(id.empty() ? 0 : id[0]) + (fate.current ? "" : "(removed@" + std::to_string(fate.removed_at) + ")");
  }
  auto doc = document::Document::from_cbor(o.state);
  const cbor::Value* name = doc ? doc->get("name") : nullptr;
  out += " name: " + (name && name->is_text() ? name->as_text() : std::string("?"));
  const cbor::Value* write = doc ? doc->get("write") : nullptr;
  out += write && write->find("signers") ? " (signers locked)" : "";
  out += o.deleted ? " deleted" : "";
  return out;
}

// The log a device holding `items` keeps (the signatures of one hash's
// copies joined), in merge order, and what the rule makes of it.
class Evaluator {
 public:
  explicit Evaluator(const Ann& ann) : ann_(ann) {
    store_ = std::make_shared<document::DocumentStore>(nullptr);
    register_dashboard_types(*store_);
    allowed_ = document::entry_allowed(*store_);
  }

  std::vector<document::LogEntry> log_of(const std::vector<const Item*>& items) const {
    std::map<document::Hash, document::LogEntry> by_hash;
    for (const Item* item : items) {
      auto [it, fresh] = by_hash.try_emplace(item->entry.hash, item->entry);
      if (fresh) continue;
      auto& signatures = *it->second.signatures;
      for (const auto& s : *item->entry.signatures) {
        if (std::find(signatures.begin(), signatures.end(), s) == signatures.end()) signatures.push_back(s);
      }
    }
    std::vector<document::LogEntry> log{ann_.genesis()};
    for (auto& [hash, entry] : by_hash) log.push_back(std::move(entry));
    std::sort(log.begin(), log.end(), document::merge_order_less);
    return log;
  }

  Outcome outcome(const std::vector<const Item*>& items) const {
    const auto log = log_of(items);
    const SignersFromLog history = signers_from_log(log, allowed_);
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
    return out;
  }

 private:
  const Ann& ann_;
  std::shared_ptr<document::DocumentStore> store_;
  document::EntryAllowed allowed_;
};

}  // namespace velk::dashboard::testing::search
