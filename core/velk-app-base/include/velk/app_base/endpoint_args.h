// Positional arguments of the app base's RPC methods: each rule takes one
// argument out of the request's `args` array or gives the text that the
// method answers with code 400. Elements beyond those read are ignored.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "velk/base/result.h"
#include "velk/cbor/value.h"
#include "velk/document/document.h"
#include "velk/document/hash.h"
#include "velk/document/hex.h"

namespace velk::app_base {

// Reply codes of the document, trash and debug methods.
inline constexpr int kBadArguments = 400;
inline constexpr int kStaleFilter = 409;
inline constexpr int kStoreFailure = 500;

// "integer", "bytes", "float", "text", "bool", "null", "other" (tagged),
// "array", "map".
std::string_view value_kind_name(const cbor::Value& value);

// Argument `index` as a byte string (copied).
Result<document::Bytes, std::string> arg_bytes(const cbor::Value& args, std::size_t index);
// arg_bytes of exactly 32 bytes.
Result<document::Hash, std::string> arg_hash(const cbor::Value& args, std::size_t index);
Result<std::string, std::string> arg_text(const cbor::Value& args, std::size_t index);
// Argument 2 as a map, copied deeply.
Result<document::Document, std::string> arg_document(const cbor::Value& args);
// Argument 0 as 64 hex digits of either case, or as 32 bytes.
Result<document::Hash, std::string> arg_hash_or_hex(const cbor::Value& args);

// The element at `index`, or the texts for an args value that is not an
// array and for a missing element; shared by the rules above and by methods
// that read an argument of several kinds.
Result<const cbor::Value*, std::string> arg_at(const cbor::Value& args, std::size_t index);

}  // namespace velk::app_base
