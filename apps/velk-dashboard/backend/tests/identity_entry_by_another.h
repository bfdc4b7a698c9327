// Entries of the identity document of an IdentityLog written and signed by
// another identity, and the write rules that let one in.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing {

// An edit as IdentityLog::edit makes, written and signed by `writer`.
inline document::SyncItem written_by(const IdentityLog& log, const Bytes& writer, std::int64_t time,
                                     cbor::Value update) {
  document::Document envelope;
  envelope.set("root", cbor::Value::bytes(log.uid));
  envelope.set("prev", cbor::Value::bytes(log.uid));
  envelope.set("uid", cbor::Value::bytes(writer));
  envelope.set("time", cbor::Value::integer(time));
  envelope.set("_type", cbor::Value::text("identity"));
  envelope.set("update", std::move(update));
  document::SyncItem item;
  item.data = envelope.hashable_bytes().value();
  item.hash = document::sha256_digest(item.data);
  item.signatures = std::vector<document::Signature>{{writer, "ed25519", Bytes(64, 9), Bytes{0x42}, std::nullopt}};
  return item;
}

// {$set: {write: {"*": who, "$delete": "hash"}}}: "any" opens every field to
// every writer, "hash" keeps them to the identity.
inline cbor::Value set_write_rules(const char* who) {
  return cbor::Value::map(
      {{cbor::Value::text("$set"),
        cbor::Value::map({{cbor::Value::text("write"),
                           cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text(who)},
                                             {cbor::Value::text("$delete"), cbor::Value::text("hash")}})}})}});
}

}  // namespace velk::dashboard::testing
