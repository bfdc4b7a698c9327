// Write rules as data: parsing permission expressions, rules and field rules
// out of the CBOR rule maps that documents carry. Nothing here fails: a value
// that cannot be read is absent, and an absent rule refuses.
#pragma once

#include <optional>
#include <string_view>

#include "velk/cbor/value.h"
#include "velk/document/editing/permission_expr.h"

namespace velk::document {

// One permission with its exception.
struct Rule {
  PermissionExpr allow;
  std::optional<cbor::Value> unless;  // refuses when it holds

  static std::optional<Rule> from_value(const cbor::Value& value);
  bool operator==(const Rule&) const = default;
};

// The rule of a field or group of fields.
struct FieldRule {
  std::optional<PermissionExpr> allow;  // Set and Delete; default for arrays
  std::optional<Rule> add;              // ArrayAdd
  std::optional<Rule> remove;           // ArrayRemove
  std::optional<cbor::Value> unless;    // a map; applies with `allow`
  bool immutable = false;

  bool operator==(const FieldRule&) const = default;
};

std::optional<PermissionExpr> parse_permission(const cbor::Value& value);
std::optional<FieldRule> parse_field_rule(const cbor::Value& value);

// Lookups in a rule map (a document's "write" map or a child-type rule map):
// the first entry whose key is exactly the text asked for.
struct WriteRules {
  static std::optional<PermissionExpr> create_rule(const cbor::Value& rules);
  static std::optional<PermissionExpr> delete_rule(const cbor::Value& rules);
  // Exact key only; the write check supplies wildcard and prefix candidates.
  static std::optional<FieldRule> rule_for(const cbor::Value& rules, std::string_view key);
};

}  // namespace velk::document
