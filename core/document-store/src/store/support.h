// Small pieces shared by the store operations.
#pragma once

#include <cstdint>
#include <optional>

#include "velk/base/result.h"
#include "velk/cbor/value.h"
#include "velk/document/editing/validator.h"
#include "velk/document/errors.h"
#include "velk/document/hash.h"
#include "velk/document/store.h"

namespace velk::document::store_detail {

inline cbor::Value hash_value(const Hash& h) {
  return cbor::Value::bytes(cbor::ByteString(h.bytes().begin(), h.bytes().end()));
}

inline WriteCheckContext write_context(const DocumentStore& store) {
  return WriteCheckContext{store.fetch_parent, store.permission_resolver};
}

// The timestamp names of a type; defaults for an unregistered one.
inline TimestampNames timestamps_of(const DocumentStore& store, const std::string& type) {
  auto info = store.type_info(type);
  return info ? info->timestamps : TimestampNames{};
}

inline std::optional<Bytes> actor_of(const Bytes& uid) {
  if (uid.empty()) return std::nullopt;
  return uid;
}

}  // namespace velk::document::store_detail

// Ends the calling function with the error of a failed Result, converted to
// the caller's error type; otherwise yields nothing.
#define VELK_STORE_TRY(expr)                                                       \
  do {                                                                             \
    auto&& velk_store_try_r = (expr);                                              \
    if (!velk_store_try_r) return ::velk::err(::velk::document::StoreError(        \
        std::move(velk_store_try_r).error()));                                     \
  } while (false)
