/*
 * Compiles a subset of JSON Schema into a tree of nodes and checks JSON values against it.
 * JsonSchema::compile runs compile_node, which stops at the first malformed keyword and ignores
 * keywords it does not look up. JsonSchema::validate walks the finished tree with check, which
 * gathers violations in one vector instead of stopping. Both recursions carry a path that is empty
 * at the root and grows with each step down. Two extra keywords, binaryType and binaryLength,
 * describe bytes in their single-key "__buf" form.
 */
#include "velk/document/json_schema.h"

#include <cmath>
#include <optional>
#include <regex>
#include <utility>

#include <fmt/format.h>

#include "velk/document/hex.h"

namespace velk::document {

using nlohmann::json;

// One compiled schema level. An empty optional or a null items means the keyword was absent, and
// check then skips that rule. Children are held by pointer because Node is still incomplete inside
// its own definition.
struct JsonSchema::Node {
  std::optional<std::string> type;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> properties;
  std::vector<std::string> required;
  std::optional<bool> additional_properties;
  std::unique_ptr<Node> items;
  std::optional<json> enum_values;
  // The bounds stay json rather than double, so an error can carry and print them as the schema
  // gave them: 5, not 5.0.
  std::optional<json> minimum;
  std::optional<json> maximum;
  std::optional<std::uint64_t> min_length;
  std::optional<std::uint64_t> max_length;
  // Set together with pattern: the compiled form does the matching, and this text goes into the
  // error.
  std::optional<std::string> pattern_text;
  std::optional<std::regex> pattern;
  bool binary_type = false;
  std::optional<std::uint64_t> binary_length;
};

namespace {

using Node = JsonSchema::Node;

constexpr const char* kTypes[] = {"string", "number", "integer", "boolean", "object", "array", "null"};

// A signed number that is not negative counts as well as an unsigned one. A float such as 3.0 is
// refused, even though it is whole.
std::optional<std::uint64_t> non_negative_integer(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
  return std::nullopt;
}

// Returns the finished node or the first error; a half-built tree is freed through its
// unique_ptrs. The path in at names a place in the schema, not in the data: property "a" of the
// root is compiled at "/properties/a".
Result<std::unique_ptr<Node>, std::string> compile_node(const json& s, const std::string& at) {
  if (!s.is_object()) return err(fmt::format("schema at '{}' must be an object", at));
  auto node = std::make_unique<Node>();
  if (auto it = s.find("type"); it != s.end()) {
    bool known = false;
    // Only a single name from kTypes compiles. The list of types that JSON Schema also permits is
    // refused, so has_type can rely on a known name.
    if (it->is_string()) {
      for (const char* t : kTypes) known = known || *it == t;
    }
    if (!known) return err(fmt::format("`type` at '{}' must name a JSON type, got {}", at, it->dump()));
    node->type = it->get<std::string>();
  }
  if (auto it = s.find("properties"); it != s.end()) {
    if (!it->is_object()) return err(fmt::format("`properties` at '{}' must be an object", at));
    for (auto p = it->begin(); p != it->end(); ++p) {
      auto sub = compile_node(p.value(), at + "/properties/" + p.key());
      if (!sub) return err(std::move(sub).error());
      node->properties.emplace_back(p.key(), std::move(sub).value());
    }
  }
  if (auto it = s.find("required"); it != s.end()) {
    if (!it->is_array()) return err(fmt::format("`required` at '{}' must be an array", at));
    for (const auto& name : *it) {
      if (!name.is_string()) return err(fmt::format("`required` at '{}' must hold texts", at));
      node->required.push_back(name.get<std::string>());
    }
  }
  if (auto it = s.find("additionalProperties"); it != s.end()) {
    // The form in which this keyword holds a schema is refused; only true and false compile.
    if (!it->is_boolean()) {
      return err(fmt::format("`additionalProperties` at '{}' must be a boolean", at));
    }
    node->additional_properties = it->get<bool>();
  }
  if (auto it = s.find("items"); it != s.end()) {
    auto sub = compile_node(*it, at + "/items");
    if (!sub) return err(std::move(sub).error());
    node->items = std::move(sub).value();
  }
  if (auto it = s.find("enum"); it != s.end()) {
    if (!it->is_array()) return err(fmt::format("`enum` at '{}' must be an array", at));
    node->enum_values = *it;
  }
  for (const char* key : {"minimum", "maximum"}) {
    if (auto it = s.find(key); it != s.end()) {
      if (!it->is_number()) return err(fmt::format("`{}` at '{}' must be a number, got {}", key, at, it->dump()));
      (std::string_view(key) == "minimum" ? node->minimum : node->maximum) = *it;
    }
  }
  for (const char* key : {"minLength", "maxLength"}) {
    if (auto it = s.find(key); it != s.end()) {
      auto n = non_negative_integer(*it);
      if (!n) return err(fmt::format("`{}` at '{}' must be a non-negative integer", key, at));
      (std::string_view(key) == "minLength" ? node->min_length : node->max_length) = *n;
    }
  }
  if (auto it = s.find("pattern"); it != s.end()) {
    if (!it->is_string()) return err(fmt::format("`pattern` at '{}' must be a text", at));
    try {
      // Polynomial mode matches without recursing once per input character:
      // the default engine overflows the stack on a long string from a peer.
      // It refuses back-references, which then fail the schema's compile.
      node->pattern.emplace(it->get<std::string>(),
                            std::regex::ECMAScript | std::regex_constants::__polynomial);
    } catch (const std::regex_error& e) {
      return err(fmt::format("`pattern` at '{}' is not a valid regular expression: {}", at, e.what()));
    }
    node->pattern_text = it->get<std::string>();
  }
  if (auto it = s.find("binaryType"); it != s.end()) {
    // false is refused too; a schema that does not want bytes leaves the keyword out.
    if (!(it->is_boolean() && it->get<bool>())) return err(std::string("`binaryType` must be `true`"));
    node->binary_type = true;
  }
  // Independent of binaryType: check tests the length rule even when this keyword stands alone.
  if (auto it = s.find("binaryLength"); it != s.end()) {
    auto n = non_negative_integer(*it);
    if (!n) return err(std::string("`binaryLength` must be a non-negative integer"));
    node->binary_length = *n;
  }
  return node;
}

bool has_type(const json& v, const std::string& type) {
  if (type == "string") return v.is_string();
  if (type == "number") return v.is_number();
  if (type == "integer") {
    // Also true for unsigned values, which nlohmann::json counts as integers.
    if (v.is_number_integer()) return true;
    // As in JSON Schema, a float with no fraction is an integer: 3.0 passes and 3.5 does not.
    if (!v.is_number_float()) return false;
    double d = v.get<double>();
    // No conversion to an integer type: a whole number past its range (a
    // peer's 1e300) is still a whole number, and converting it is undefined.
    return std::isfinite(d) && std::trunc(d) == d;
  }
  if (type == "boolean") return v.is_boolean();
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  // Only "null" is left at this point, because compile_node lets no name outside kTypes through.
  return v.is_null();
}

// Characters, not bytes: a UTF-8 continuation byte does not count.
std::uint64_t code_points(const std::string& s) {
  std::uint64_t n = 0;
  // Continuation bytes have the form 10xxxxxx. The two bytes 0xC3 0xA9 make one character, and
  // only the first of them is counted.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Escapes a key as a JSON Pointer step: "a/b" becomes "a~1b", so it cannot be read as two steps.
// Working in one pass keeps the added '~' from being escaped again.
std::string pointer_token(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out.push_back(c);
  }
  return out;
}

// Appends to out and carries on after a failure, so one value can yield several errors. String,
// number, object and array rules are skipped for values of another type: a minimum does not
// complain about a text unless type does.
void check(const Node& n, const json& v, const std::string& at, std::vector<JsonSchemaError>& out) {
  using K = JsonSchemaError::Kind;
  if (n.type && !has_type(v, *n.type)) {
    out.push_back({K::Type, at, *n.type, fmt::format("{} is not of type \"{}\"", v.dump(), *n.type)});
  }
  if (n.enum_values) {
    bool found = false;
    // nlohmann::json compares numbers by value across its number types, so 1 matches an allowed
    // 1.0. An empty enum matches nothing and refuses every value.
    for (const auto& allowed : *n.enum_values) found = found || allowed == v;
    if (!found) {
      out.push_back({K::Enum, at, *n.enum_values,
                     fmt::format("{} is not one of {}", v.dump(), n.enum_values->dump())});
    }
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (n.max_length && code_points(s) > *n.max_length) {
      out.push_back({K::MaxLength, at, *n.max_length,
                     fmt::format("{} is longer than {} characters", v.dump(), *n.max_length)});
    }
    if (n.min_length && code_points(s) < *n.min_length) {
      out.push_back({K::MinLength, at, *n.min_length,
                     fmt::format("{} is shorter than {} characters", v.dump(), *n.min_length)});
    }
    // regex_search accepts a match anywhere in the text, so a pattern meant for the whole string
    // needs its own ^ and $.
    if (n.pattern && !std::regex_search(s, *n.pattern)) {
      out.push_back({K::Pattern, at, *n.pattern_text,
                     fmt::format("{} does not match \"{}\"", v.dump(), *n.pattern_text)});
    }
  }
  if (v.is_number()) {
    // The value and both bounds are compared as doubles, and the bounds are inclusive: a value
    // equal to one passes.
    double d = v.get<double>();
    if (n.minimum && d < n.minimum->get<double>()) {
      out.push_back({K::Minimum, at, *n.minimum,
                     fmt::format("{} is less than the minimum of {}", v.dump(), n.minimum->dump())});
    }
    if (n.maximum && d > n.maximum->get<double>()) {
      out.push_back({K::Maximum, at, *n.maximum,
                     fmt::format("{} is greater than the maximum of {}", v.dump(), n.maximum->dump())});
    }
  }
  if (v.is_object()) {
    for (const auto& name : n.required) {
      if (!v.contains(name)) {
        // The path is that of the enclosing object, since the missing member has none; the
        // member's name is carried in the error instead.
        out.push_back({K::Required, at, name, fmt::format("\"{}\" is a required property", name)});
      }
    }
    for (const auto& [name, sub] : n.properties) {
      // A property that is absent is skipped here; only the required list makes its absence an
      // error.
      if (auto it = v.find(name); it != v.end()) check(*sub, *it, at + "/" + pointer_token(name), out);
    }
    // An absent keyword is an empty optional, which does not equal false, so extra members are
    // refused only when the schema says false outright.
    if (n.additional_properties == false) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        bool named = false;
        // Only names under properties count as known; a name that appears just in required is
        // still reported as additional.
        for (const auto& [name, sub] : n.properties) named = named || name == it.key();
        if (!named) {
          out.push_back({K::AdditionalProperties, at, it.key(),
                         fmt::format("additional property \"{}\" is not allowed", it.key())});
        }
      }
    }
  }
  if (v.is_array() && n.items) {
    // Each index becomes a path step, so the first element of the array at "/list" is checked at
    // "/list/0".
    for (std::size_t i = 0; i < v.size(); ++i) check(*n.items, v[i], fmt::format("{}/{}", at, i), out);
  }
  if (n.binary_type && !is_json_buffer(v)) {
    out.push_back({K::Custom, at, "binaryType", "must be a Buffer"});
  }
  if (n.binary_length) {
    std::size_t len = 0;
    // len is compared only after is_json_buffer has succeeded and set it. A value that is no
    // buffer gets one error for each of the two binary keywords present.
    if (!is_json_buffer(v, &len) || len != *n.binary_length) {
      out.push_back({K::Custom, at, "binaryLength",
                     fmt::format("must be a Buffer of {} bytes", *n.binary_length)});
    }
  }
}

}  // namespace

// length may be null and is written only on success, so on false the caller's variable keeps its
// value. {"__buf": "00ff"} gives 2, and empty hex text is a buffer of length 0.
bool is_json_buffer(const json& value, std::size_t* length) {
  if (!value.is_object() || value.size() != 1) return false;
  auto it = value.find("__buf");
  if (it == value.end() || !it->is_string()) return false;
  const auto& hex = it->get_ref<const std::string&>();
  if (hex.size() % 2 != 0) return false;
  for (char c : hex) {
    if (hex_digit_value(c) < 0) return false;
  }
  if (length) *length = hex.size() / 2;
  return true;
}

JsonSchema::JsonSchema(std::unique_ptr<Node> root) : root_(std::move(root)) {}
// Defined here because destroying the unique_ptr needs the complete Node, whose definition is in
// this file.
JsonSchema::~JsonSchema() = default;

Result<std::shared_ptr<const JsonSchema>, std::string> JsonSchema::compile(const json& schema) {
  auto root = compile_node(schema, "");
  if (!root) return err(std::move(root).error());
  // Handed out as a pointer to const: validate only reads the tree, so one compiled schema can
  // serve many calls.
  return std::shared_ptr<const JsonSchema>(std::make_shared<JsonSchema>(std::move(root).value()));
}

std::vector<JsonSchemaError> JsonSchema::validate(const json& instance) const {
  std::vector<JsonSchemaError> out;
  check(*root_, instance, "", out);
  return out;
}

}  // namespace velk::document
