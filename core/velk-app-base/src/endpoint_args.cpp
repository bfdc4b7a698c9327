/*
 * Checks and unpacks the positional arguments of a request for the endpoint methods. arg_at does
 * the array and range checks, and the typed readers build on it, adding a check of the value's
 * kind or length. Failures come back as text that names the argument index, ready to be sent as a
 * reply.
 */
#include "velk/app_base/endpoint_args.h"

#include <fmt/format.h>

namespace velk::app_base {

std::string_view value_kind_name(const cbor::Value& value) {
  switch (value.kind()) {
    case cbor::Value::Kind::Integer: return "integer";
    case cbor::Value::Kind::Bytes: return "bytes";
    case cbor::Value::Kind::Float: return "float";
    case cbor::Value::Kind::Text: return "text";
    case cbor::Value::Kind::Bool: return "bool";
    case cbor::Value::Kind::Null: return "null";
    // Tagged values share the name "other" with any kind outside the listed ones.
    case cbor::Value::Kind::Tag: return "other";
    case cbor::Value::Kind::Array: return "array";
    case cbor::Value::Kind::Map: return "map";
  }
  return "other";
}

Result<const cbor::Value*, std::string> arg_at(const cbor::Value& args, std::size_t index) {
  if (!args.is_array()) return err(fmt::format("args must be an array (arg {})", index));
  if (index >= args.as_array().size()) {
    return err(fmt::format("missing argument at index {}", index));
  }
  // The pointer leads into args and is valid only while args lives unchanged.
  return &args.as_array()[index];
}

Result<document::Bytes, std::string> arg_bytes(const cbor::Value& args, std::size_t index) {
  auto arg = arg_at(args, index);
  if (!arg) return err(std::move(arg).error());
  if (!(*arg)->is_bytes()) {
    return err(fmt::format("arg {}: expected bytes, got {}", index, value_kind_name(**arg)));
  }
  return (*arg)->as_bytes();
}

Result<document::Hash, std::string> arg_hash(const cbor::Value& args, std::size_t index) {
  auto bytes = arg_bytes(args, index);
  if (!bytes) return err(std::move(bytes).error());
  auto hash = document::Hash::from_bytes(*bytes);
  // Reached only for a byte string of the wrong length; another kind was already refused by
  // arg_bytes.
  if (!hash) return err(fmt::format("arg {}: hash must be 32 bytes, got {}", index, bytes->size()));
  return *hash;
}

Result<std::string, std::string> arg_text(const cbor::Value& args, std::size_t index) {
  auto arg = arg_at(args, index);
  if (!arg) return err(std::move(arg).error());
  if (!(*arg)->is_text()) {
    return err(fmt::format("arg {}: expected text, got {}", index, value_kind_name(**arg)));
  }
  return (*arg)->as_text();
}

Result<document::Document, std::string> arg_document(const cbor::Value& args) {
  // The position is fixed, so a method that reads its document this way must take it as its third
  // argument.
  constexpr std::size_t kIndex = 2;
  auto arg = arg_at(args, kIndex);
  if (!arg) return err(std::move(arg).error());
  auto doc = document::Document::from_value(**arg);
  if (!doc) return err(fmt::format("arg {}: document: NotAMap", kIndex));
  return std::move(doc).value();
}

Result<document::Hash, std::string> arg_hash_or_hex(const cbor::Value& args) {
  // Only text in position 0 is read as hex. Anything else, including args that are empty or no
  // array, goes to arg_hash, which accepts bytes or words the error.
  if (args.is_array() && !args.as_array().empty() && args.as_array()[0].is_text()) {
    auto hash = document::Hash::from_hex(args.as_array()[0].as_text());
    if (!hash) return err(fmt::format("arg {}: {}", 0, hash.error().display()));
    return *hash;
  }
  return arg_hash(args, 0);
}

}  // namespace velk::app_base
