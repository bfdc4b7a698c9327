// A contact's "roster": a document type with a log rule (RevocableLog) and
// a temporal "signers" array, keyed by "id", rendered into roster_signers,
// as the identity document has; and a "list", the same without a rule, to
// set beside it. The contact's entries of either, as a pull hands them over.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contact_cards.h"
#include "revocable_log.h"

namespace velk::document::testing {

constexpr std::size_t kNoteBytes = 50000;

inline void register_rosters(DocumentStore& store, std::shared_ptr<RevocableLog> rule) {
  for (const std::string type : {"roster", "list"}) {
    TypeInfo info;
    info.temporal.push_back(TemporalField{"signers", type + "_signers", "id"});
    ASSERT_TRUE(store.register_type(type, info));
  }
  store.set_log_rule("roster", std::move(rule));
}

// A document of `type` listing the signers "s0" and "s1", dated 1000;
// `root` receives its hash.
inline SyncItem roster_genesis(const std::string& type, Hash* root) {
  cbor::Array signers;
  for (const char* id : {"s0", "s1"}) {
    signers.push_back(cbor::Value::map({{cbor::Value::text("id"), cbor::Value::text(id)},
                                        {cbor::Value::text("note"), cbor::Value::text("")}}));
  }
  Document d;
  d.set("_type", cbor::Value::text(type));
  d.set("uid", cbor::Value::bytes(kContact));
  d.set("time", cbor::Value::integer(1000));
  d.set("title", cbor::Value::text("r"));
  d.set("signers", cbor::Value::array(std::move(signers)));
  d.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("uid")},
                                    {cbor::Value::text("$delete"), cbor::Value::text("uid")}}));
  const SyncItem genesis = contact_entry(d, 1000);
  *root = genesis.hash;
  return genesis;
}

// The contact's entry of `root` dated `time`, after `prev`; it passes over
// the entries `revokes` names.
inline SyncItem roster_entry(const std::string& type, const Hash& root, std::int64_t time, const Update& update,
                             const std::vector<Hash>& revokes = {}, std::optional<Hash> prev = std::nullopt) {
  Document envelope;
  envelope.set("root", bytes_of(root));
  envelope.set("prev", bytes_of(prev.value_or(root)));
  envelope.set("uid", cbor::Value::bytes(kContact));
  envelope.set("time", cbor::Value::integer(time));
  envelope.set("_type", cbor::Value::text(type));
  envelope.set("update", update.to_cbor());
  if (!revokes.empty()) {
    cbor::Array named;
    for (const Hash& hash : revokes) named.push_back(bytes_of(hash));
    envelope.set("revokes", cbor::Value::array(std::move(named)));
  }
  return contact_entry(envelope, time);
}

// Sets the note of signer `i % 2` to kNoteBytes bytes.
inline SyncItem noted(const std::string& type, const Hash& root, std::int64_t time, int i) {
  const std::string field = "signers." + std::to_string(i % 2) + ".note";
  return roster_entry(type, root, time,
                      set_field(field.c_str(), cbor::Value::text(std::string(kNoteBytes, static_cast<char>('a' + i % 26)))));
}

// Sets the title to two bytes.
inline SyncItem titled(const std::string& type, const Hash& root, std::int64_t time, int i) {
  std::string title = "t";
  title += std::to_string(i % 10);  // not "t" + …: GCC 12 warns falsely on that at -O2
  return roster_entry(type, root, time, set_field("title", cbor::Value::text(std::move(title))));
}

}  // namespace velk::document::testing
