/*
 * Turns the CBOR form of write rules into permission expressions and rules, without evaluating
 * them. parse_permission reads a single expression and calls itself for lists. Rule::from_value
 * and parse_field_rule build on it to accept either a bare expression or a map with further
 * settings, and the WriteRules functions pick the entry to parse out of a rules map. A form that
 * cannot be read gives an empty optional instead of an error.
 */
#include "velk/document/editing/permission.h"

#include <algorithm>

namespace velk::document {

// The kind of the value picks the meaning: bytes are one uid, text is a keyword or a field name,
// an array is a set of alternatives, a map names a role or a required permission. Other kinds give
// no expression.
std::optional<PermissionExpr> parse_permission(const cbor::Value& value) {
  switch (value.kind()) {
    case cbor::Value::Kind::Bytes:
      return PermissionExpr::uid(value.as_bytes());
    case cbor::Value::Kind::Text: {
      const std::string& t = value.as_text();
      if (t == "any") return PermissionExpr::any();
      if (t == "none") return PermissionExpr::none();
      // "^owner" becomes a reference to "owner" in the parent; without the caret the text names a
      // field of the document itself.
      if (!t.empty() && t[0] == '^') return PermissionExpr::parent_field(t.substr(1));
      return PermissionExpr::field(t);
    }
    case cbor::Value::Kind::Array: {
      const auto& arr = value.as_array();
      // An empty array is kept out of this branch, since all_of holds for it. It becomes an any_of
      // without members, which grants nobody when evaluated by the built-in rules.
      if (!arr.empty() && std::all_of(arr.begin(), arr.end(), [](const auto& e) { return e.is_bytes(); })) {
        std::vector<UidBytes> uids;
        uids.reserve(arr.size());
        for (const auto& e : arr) uids.push_back(e.as_bytes());
        return PermissionExpr::uid_list(std::move(uids));
      }
      std::vector<PermissionExpr> members;
      for (const auto& e : arr) {
        // Unreadable members are dropped and the rest stay: a uid beside the number 5 gives an
        // any_of with one member.
        if (auto m = parse_permission(e)) members.push_back(std::move(*m));
      }
      return PermissionExpr::any_of(std::move(members));
    }
    case cbor::Value::Kind::Map: {
      // "role" is tried first, so a map with both text entries is a role check; "require" counts
      // only when "role" is absent or not text.
      if (const cbor::Value* role = value.find("role"); role && role->is_text()) {
        return PermissionExpr::role(role->as_text());
      }
      if (const cbor::Value* req = value.find("require"); req && req->is_text()) {
        return PermissionExpr::require(req->as_text());
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::optional<Rule> Rule::from_value(const cbor::Value& value) {
  // Once "allow" is present it decides alone: if it cannot be read there is no rule, and the map
  // is not tried again as a bare expression.
  if (const cbor::Value* allow = value.is_map() ? value.find("allow") : nullptr) {
    auto expr = parse_permission(*allow);
    if (!expr) return std::nullopt;
    Rule rule{std::move(*expr), std::nullopt};
    if (const cbor::Value* unless = value.find("unless")) rule.unless = *unless;
    return rule;
  }
  auto expr = parse_permission(value);
  if (!expr) return std::nullopt;
  return Rule{std::move(*expr), std::nullopt};
}

namespace {

// "role" and "require" are left out on purpose of this list: a map with only those must be read as
// a permission, not as a structured rule.
bool is_structured_key(const cbor::Value& k) {
  if (!k.is_text()) return false;
  const std::string& t = k.as_text();
  return t == "allow" || t == "add" || t == "remove" || t == "unless" || t == "immutable";
}

}  // namespace

// One structured key is enough to switch to the structured form, where other keys are passed over.
// An "allow" that cannot be read leaves the rule without one, yet the rule itself is still
// returned. Without a structured key the whole value is one expression and becomes `allow`.
std::optional<FieldRule> parse_field_rule(const cbor::Value& value) {
  if (value.is_map() && std::any_of(value.as_map().begin(), value.as_map().end(),
                                    [](const auto& e) { return is_structured_key(e.first); })) {
    FieldRule rule;
    for (const auto& [k, v] : value.as_map()) {
      if (!k.is_text()) continue;
      const std::string& key = k.as_text();
      if (key == "allow") {
        rule.allow = parse_permission(v);
      } else if (key == "add") {
        rule.add = Rule::from_value(v);
      } else if (key == "remove") {
        rule.remove = Rule::from_value(v);
      } else if (key == "unless") {
        if (v.is_map()) rule.unless = v;
      } else if (key == "immutable") {
        // Only a boolean true sets the flag; a number or text leaves it false.
        rule.immutable = v.is_bool() && v.as_bool();
      }
    }
    return rule;
  }
  auto expr = parse_permission(value);
  if (!expr) return std::nullopt;
  FieldRule rule;
  rule.allow = std::move(*expr);
  return rule;
}

// An absent entry and one that cannot be parsed both give an empty optional, so the caller cannot
// tell them apart; the two functions below behave alike.
std::optional<PermissionExpr> WriteRules::create_rule(const cbor::Value& rules) {
  const cbor::Value* v = rules.find("$create");
  return v ? parse_permission(*v) : std::nullopt;
}

std::optional<PermissionExpr> WriteRules::delete_rule(const cbor::Value& rules) {
  const cbor::Value* v = rules.find("$delete");
  return v ? parse_permission(*v) : std::nullopt;
}

std::optional<FieldRule> WriteRules::rule_for(const cbor::Value& rules, std::string_view key) {
  const cbor::Value* v = rules.find(key);
  return v ? parse_field_rule(*v) : std::nullopt;
}

}  // namespace velk::document
