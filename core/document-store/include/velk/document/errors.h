// The document store's error values. Each type prints a fixed display text
// (shown to users and in logs) and a debug form (in some messages and log
// lines); both are part of the store's observable behaviour.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "velk/document/cbor_error.h"
#include "velk/document/hash.h"

namespace velk::document {

// A document could not be decoded or is not a map.
struct DocumentError {
  enum class Kind { Cbor, NotAMap };
  Kind kind = Kind::NotAMap;
  std::string text;  // Cbor: "decode: " and the reader's description

  static DocumentError cbor(std::string t) { return {Kind::Cbor, std::move(t)}; }
  static DocumentError not_a_map() { return {Kind::NotAMap, {}}; }

  std::string display() const;
  std::string debug() const;
  bool operator==(const DocumentError&) const = default;
};

// Failure of converting between a CBOR value and its JSON form.
struct JsonConvError {
  enum class Kind { NonTextKey, Unsupported, InvalidBufHex, Json };
  Kind kind = Kind::Json;
  std::string text;

  static JsonConvError non_text_key(std::string t) { return {Kind::NonTextKey, std::move(t)}; }
  static JsonConvError unsupported(std::string t) { return {Kind::Unsupported, std::move(t)}; }
  static JsonConvError invalid_buf_hex(std::string t) { return {Kind::InvalidBufHex, std::move(t)}; }
  static JsonConvError json(std::string t) { return {Kind::Json, std::move(t)}; }

  std::string display() const;
  std::string debug() const;
  bool operator==(const JsonConvError&) const = default;
};

// Failure of the persistence interface.
struct PersistenceError {
  enum class Kind { NotFound, Backend };
  Kind kind = Kind::Backend;
  Hash hash;         // NotFound
  std::string text;  // Backend

  static PersistenceError not_found(const Hash& h) { return {Kind::NotFound, h, {}}; }
  static PersistenceError backend(std::string t) { return {Kind::Backend, {}, std::move(t)}; }

  std::string display() const;
  std::string debug() const;
  bool operator==(const PersistenceError&) const = default;
};

// Failure of an edit filter or a positional path.
struct FilterError {
  enum class Kind { Mismatch, Invalid };
  Kind kind = Kind::Invalid;
  std::string text;

  static FilterError mismatch(std::string t) { return {Kind::Mismatch, std::move(t)}; }
  static FilterError invalid(std::string t) { return {Kind::Invalid, std::move(t)}; }

  std::string display() const;
  std::string debug() const;
  bool operator==(const FilterError&) const = default;
};

// Failure of parsing or applying an update.
struct OperatorError {
  enum class Kind { IncNonNumeric, PushNonArray, AddToSetNonArray, Invalid };
  Kind kind = Kind::Invalid;
  std::string text;  // the path, or for Invalid the reason

  static OperatorError inc_non_numeric(std::string p) { return {Kind::IncNonNumeric, std::move(p)}; }
  static OperatorError push_non_array(std::string p) { return {Kind::PushNonArray, std::move(p)}; }
  static OperatorError add_to_set_non_array(std::string p) { return {Kind::AddToSetNonArray, std::move(p)}; }
  static OperatorError invalid(std::string t) { return {Kind::Invalid, std::move(t)}; }

  std::string display() const;
  std::string debug() const;
  bool operator==(const OperatorError&) const = default;
};

// One finding of the write-rule checks; `path` may be empty.
struct ValidationError {
  std::string path;
  std::string message;

  std::string debug() const;
  bool operator==(const ValidationError&) const = default;
};

// One finding of the schema check.
struct SchemaValidationError {
  std::string field;
  std::string error;  // short code, e.g. "required" or "maxLength:2"
  std::optional<std::string> message;

  std::string debug() const;
  bool operator==(const SchemaValidationError&) const = default;
};

// The error of every fallible store operation.
struct StoreError {
  struct MissingField { std::string field; bool operator==(const MissingField&) const = default; };
  struct InvalidField { std::string text; bool operator==(const InvalidField&) const = default; };
  struct NotFound { bool operator==(const NotFound&) const = default; };
  struct AlreadyDeleted { bool operator==(const AlreadyDeleted&) const = default; };
  struct Validation { std::vector<ValidationError> errors; bool operator==(const Validation&) const = default; };
  struct SchemaValidation {
    std::vector<SchemaValidationError> errors;
    bool operator==(const SchemaValidation&) const = default;
  };
  struct Signer { std::string text; bool operator==(const Signer&) const = default; };
  struct Cbor { CborError error; bool operator==(const Cbor&) const = default; };
  struct Document { DocumentError error; bool operator==(const Document&) const = default; };
  struct Operator { OperatorError error; bool operator==(const Operator&) const = default; };
  struct Filter { FilterError error; bool operator==(const Filter&) const = default; };
  struct Persistence { PersistenceError error; bool operator==(const Persistence&) const = default; };
  struct TypeAlreadyRegistered { std::string name; bool operator==(const TypeAlreadyRegistered&) const = default; };
  struct RenderHandler { std::string text; bool operator==(const RenderHandler&) const = default; };

  using Variant = std::variant<MissingField, InvalidField, NotFound, AlreadyDeleted, Validation,
                               SchemaValidation, Signer, Cbor, Document, Operator, Filter,
                               Persistence, TypeAlreadyRegistered, RenderHandler>;
  Variant v;

  template <typename V, typename = std::enable_if_t<std::is_constructible_v<Variant, V&&>>>
  StoreError(V&& variant) : v(std::forward<V>(variant)) {}
  // A lower layer's error becomes the variant of the same name, unchanged.
  StoreError(CborError e) : v(Cbor{std::move(e)}) {}
  StoreError(DocumentError e) : v(Document{std::move(e)}) {}
  StoreError(OperatorError e) : v(Operator{std::move(e)}) {}
  StoreError(FilterError e) : v(Filter{std::move(e)}) {}
  StoreError(PersistenceError e) : v(Persistence{std::move(e)}) {}

  template <typename V>
  const V* as() const { return std::get_if<V>(&v); }
  template <typename V>
  bool is() const { return std::holds_alternative<V>(v); }

  std::string display() const;
  std::string debug() const;
  bool operator==(const StoreError&) const = default;
};

}  // namespace velk::document
