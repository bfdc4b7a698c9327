/*
 * Renders the document store's error values as text in two forms: display() gives a sentence,
 * debug() gives the name of the case with its payload. In the simpler errors, kind selects the
 * wording and also decides which payload field is read, so a field means something only together
 * with its kind. StoreError sits on top and holds one alternative of a variant. Where that
 * alternative wraps another error, StoreError adds its own prefix and calls the same form on the
 * inner error.
 */
#include "velk/document/errors.h"

#include <fmt/format.h>

#include "debug_text.h"

namespace velk::document {

std::string CborError::display() const {
  switch (kind) {
    case Kind::Serialize: return fmt::format("serialize: {}", text);
    case Kind::Encode: return fmt::format("encode: {}", text);
    case Kind::Decode: return fmt::format("decode: {}", text);
    case Kind::Oversized:
      // This kind reads size instead of text. The limit is printed first and the actual size
      // follows in parentheses.
      return fmt::format("encoded payload exceeds {} bytes ({} bytes)", kMaxCanonicalSize, size);
  }
  // The switch has no default label, so a compiler can warn when a new Kind lacks a case. The
  // empty string covers a value that matches none of them.
  return {};
}

std::string CborError::debug() const {
  switch (kind) {
    // The text passes through debug_quote here, while display() inserts it as it stands.
    case Kind::Serialize: return fmt::format("Serialize({})", debug_quote(text));
    case Kind::Encode: return fmt::format("Encode({})", debug_quote(text));
    case Kind::Decode: return fmt::format("Decode({})", debug_quote(text));
    case Kind::Oversized: return fmt::format("Oversized({})", size);
  }
  return {};
}

std::string DocumentError::display() const {
  // text is read for Cbor alone. Any other kind gets the fixed sentence, so a new Kind needs a
  // branch here and in debug().
  if (kind == Kind::Cbor) return fmt::format("cbor: {}", text);
  return "document must be a CBOR map at the top level";
}

std::string DocumentError::debug() const {
  if (kind == Kind::Cbor) return fmt::format("Cbor({})", debug_quote(text));
  return "NotAMap";
}

std::string JsonConvError::display() const {
  switch (kind) {
    // cbor_to_json fills text with the offending key itself: its kind name, then its diagnostic
    // form in parentheses.
    case Kind::NonTextKey: return fmt::format("non-text map key encountered (path: {})", text);
    case Kind::Unsupported: return fmt::format("unsupported value: {}", text);
    case Kind::InvalidBufHex: return fmt::format("invalid __buf hex: {}", text);
    case Kind::Json: return fmt::format("json: {}", text);
  }
  return {};
}

std::string JsonConvError::debug() const {
  // Indexed by the numeric value of kind, so the names must follow the declaration order of Kind.
  // An enumerator added without a name here would read past the end of the array.
  static constexpr const char* kNames[] = {"NonTextKey", "Unsupported", "InvalidBufHex", "Json"};
  return fmt::format("{}({})", kNames[static_cast<int>(kind)], debug_quote(text));
}

std::string PersistenceError::display() const {
  // NotFound uses hash and ignores text; the other branch uses text and ignores hash.
  if (kind == Kind::NotFound) return fmt::format("not found: {}", hash.hex());
  return fmt::format("backend: {}", text);
}

std::string PersistenceError::debug() const {
  if (kind == Kind::NotFound) return fmt::format("NotFound({})", hash.debug());
  return fmt::format("Backend({})", debug_quote(text));
}

std::string FilterError::display() const {
  if (kind == Kind::Mismatch) return fmt::format("filter mismatch: {}", text);
  return fmt::format("invalid filter: {}", text);
}

std::string FilterError::debug() const {
  return fmt::format("{}({})", kind == Kind::Mismatch ? "Mismatch" : "Invalid", debug_quote(text));
}

std::string OperatorError::display() const {
  switch (kind) {
    case Kind::IncNonNumeric: return fmt::format("$inc on non-numeric field '{}'", text);
    case Kind::PushNonArray: return fmt::format("$push on non-array field '{}'", text);
    case Kind::AddToSetNonArray: return fmt::format("$addToSet on non-array field '{}'", text);
    case Kind::Invalid: return fmt::format("invalid update shape: {}", text);
  }
  return {};
}

std::string OperatorError::debug() const {
  // The order must match the declaration of OperatorError::Kind, because debug() uses the
  // enumerator's value as the index.
  static constexpr const char* kNames[] = {"IncNonNumeric", "PushNonArray", "AddToSetNonArray",
                                           "Invalid"};
  return fmt::format("{}({})", kNames[static_cast<int>(kind)], debug_quote(text));
}

std::string ValidationError::debug() const {
  // The doubled braces are fmt's escape for literal ones, so the result reads ValidationError {
  // path: ..., message: ... }.
  return fmt::format("ValidationError {{ path: {}, message: {} }}", debug_quote(path),
                     debug_quote(message));
}

std::string SchemaValidationError::debug() const {
  return fmt::format("SchemaValidationError {{ field: {}, error: {}, message: {} }}",
                     debug_quote(field), debug_quote(error), debug_optional_text(message));
}

namespace {

// Joins the failures with "; ", each as "path: message", or as the bare message when the path is
// empty. Path "a" with message "bad", followed by an empty path with message "worse", gives "a:
// bad; worse".
std::string join_validation(const std::vector<ValidationError>& errors) {
  // Without this case the sentence built in StoreError::display() would end right after its colon.
  if (errors.empty()) return "0 error(s)";
  std::string out;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i) out += "; ";
    const auto& e = errors[i];
    out += e.path.empty() ? e.message : fmt::format("{}: {}", e.path, e.message);
  }
  return out;
}

// Inherits from each lambda and brings all their call operators into one overload set, so
// std::visit picks the lambda by the type of the active alternative. An alternative that no lambda
// accepts is a compile error, not a runtime case.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
// Lets Overload{...} deduce its bases from the lambdas passed in; the struct has no constructor of
// its own to deduce from.
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

}  // namespace

std::string StoreError::display() const {
  // std::visit needs the same return type from every lambda. That is why the fixed messages are
  // wrapped in std::string instead of being returned as literals.
  return std::visit(
      Overload{
          [](const MissingField& e) { return fmt::format("missing required field: {}", e.field); },
          [](const InvalidField& e) { return fmt::format("invalid field shape: {}", e.text); },
          [](const NotFound&) { return std::string("document not found"); },
          [](const AlreadyDeleted&) { return std::string("cannot edit a deleted document"); },
          [](const Validation& e) {
            return "write-rule validation failed: " + join_validation(e.errors);
          },
          [](const SchemaValidation& e) {
            // Only the number of errors is given here, unlike Validation, which lists them;
            // debug() passes on the entries themselves.
            return fmt::format("schema validation failed: {} error(s)", e.errors.size());
          },
          [](const Signer& e) { return fmt::format("signer error: {}", e.text); },
          [](const Cbor& e) { return fmt::format("cbor: {}", e.error.display()); },
          [](const Document& e) { return fmt::format("document: {}", e.error.display()); },
          [](const Operator& e) { return fmt::format("operator: {}", e.error.display()); },
          [](const Filter& e) { return fmt::format("filter: {}", e.error.display()); },
          [](const Persistence& e) { return fmt::format("persistence: {}", e.error.display()); },
          [](const TypeAlreadyRegistered& e) {
            return fmt::format("type '{}' is already registered", e.name);
          },
          [](const RenderHandler& e) { return fmt::format("render handler: {}", e.text); },
      },
      v);
}

std::string StoreError::debug() const {
  // A new alternative needs a lambda here as well as in display(). Wrapped errors are rendered
  // through their own debug(), so the names nest: an inner result X prints as Cbor(X).
  return std::visit(
      Overload{
          [](const MissingField& e) { return fmt::format("MissingField({})", debug_quote(e.field)); },
          [](const InvalidField& e) { return fmt::format("InvalidField({})", debug_quote(e.text)); },
          [](const NotFound&) { return std::string("NotFound"); },
          [](const AlreadyDeleted&) { return std::string("AlreadyDeleted"); },
          [](const Validation& e) { return fmt::format("Validation({})", debug_list(e.errors)); },
          [](const SchemaValidation& e) {
            return fmt::format("SchemaValidation({})", debug_list(e.errors));
          },
          [](const Signer& e) { return fmt::format("Signer({})", debug_quote(e.text)); },
          [](const Cbor& e) { return fmt::format("Cbor({})", e.error.debug()); },
          [](const Document& e) { return fmt::format("Document({})", e.error.debug()); },
          [](const Operator& e) { return fmt::format("Operator({})", e.error.debug()); },
          [](const Filter& e) { return fmt::format("Filter({})", e.error.debug()); },
          [](const Persistence& e) { return fmt::format("Persistence({})", e.error.debug()); },
          [](const TypeAlreadyRegistered& e) {
            return fmt::format("TypeAlreadyRegistered({})", debug_quote(e.name));
          },
          [](const RenderHandler& e) { return fmt::format("RenderHandler({})", debug_quote(e.text)); },
      },
      v);
}

}  // namespace velk::document
