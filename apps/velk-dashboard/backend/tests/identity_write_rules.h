// Edits of an IdentityLog's write rules: the fixture's rules (every field
// and deletion to the identity) with some fields made unchangeable.
#pragma once

#include <utility>
#include <vector>

#include "velk/cbor/value.h"

namespace velk::dashboard::testing {

// {$set: {write: {"*": "hash", "$delete": "hash", <field>: {immutable: true}...}}}
inline cbor::Value write_rules_locking(const std::vector<const char*>& locked) {
  cbor::Map write = {{cbor::Value::text("*"), cbor::Value::text("hash")},
                     {cbor::Value::text("$delete"), cbor::Value::text("hash")}};
  for (const char* field : locked) {
    write.emplace_back(cbor::Value::text(field),
                       cbor::Value::map({{cbor::Value::text("immutable"), cbor::Value::boolean(true)}}));
  }
  return cbor::Value::map(
      {{cbor::Value::text("$set"), cbor::Value::map({{cbor::Value::text("write"), cbor::Value::map(std::move(write))}})}});
}

}  // namespace velk::dashboard::testing
