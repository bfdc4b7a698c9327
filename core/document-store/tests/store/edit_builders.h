// Filters and updates for the store tests that edit documents by hash.
#pragma once

#include <utility>

#include "velk/cbor/value.h"
#include "velk/document/editing/filter.h"
#include "velk/document/editing/update.h"
#include "velk/document/hash.h"
#include "velk/document/hex.h"

namespace velk::document::testing {

inline cbor::Value bytes_of(const Hash& h) {
  return cbor::Value::bytes(Bytes(h.bytes().begin(), h.bytes().end()));
}

// The filter that names a document by its root or an entry of its log.
inline EditFilter by(const Hash& h) { return {FilterPredicate::eq("hash", bytes_of(h))}; }

inline Update set_field(const char* key, cbor::Value value) {
  Update u;
  u.set[key] = std::move(value);
  return u;
}

// A "$restore" update, or a "$delete" one.
inline Update flag(bool restore) {
  Update u;
  (restore ? u.is_restore : u.is_delete) = true;
  return u;
}

}  // namespace velk::document::testing
