// Reports derived from a registered type schema: its write rules as the CBOR
// rule map documents carry, and the description of its actions and fields
// for the user interface (no permission expression is part of the latter).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velk/cbor/value.h"
#include "velk/document/editing/permission_expr.h"
#include "velk/document/type_schema.h"

namespace velk::document {

// One kind of change a type's rules define, with its labels.
struct Capability {
  std::string key;      // "$delete", "$child.comment.$create", "tags.add", ...
  LocalizedText label;  // {"en": key} when the rule has none
  std::optional<LocalizedText> description;
  std::optional<std::string> icon;
  std::optional<Category> category;
  std::optional<LocalizedText> confirm;
  bool operator==(const Capability&) const = default;
};

struct FieldDisplay {
  std::optional<LocalizedText> label;
  std::optional<LocalizedText> description;
  std::optional<LocalizedText> placeholder;
  std::optional<std::string> icon;
  std::optional<TemporalSettings> temporal;
  bool operator==(const FieldDisplay&) const = default;
};

struct TypeCapabilities {
  std::string type;
  TypeMeta meta;
  std::optional<TypeShareSettings> share;
  std::vector<Capability> actions;
  std::map<std::string, FieldDisplay> fields;  // ascending field name
  bool operator==(const TypeCapabilities&) const = default;
};

// The CBOR value that parse_permission reads as `expr`.
cbor::Value permission_value(const PermissionExpr& expr);
// The short form (the bare expression) when the rule has nothing but allow.
cbor::Value field_rule_value(const FieldRuleSpec& rule);
// "$delete", "$child", then the field rules, each in ascending key order.
cbor::Value write_rules_value(const TypeWriteRules& rules);

Capability rule_capability(const std::string& key, const RuleSpec& rule);
Capability field_rule_capability(const std::string& key, const FieldRuleSpec& rule);
TypeCapabilities capabilities(const TypeSchema& schema);

}  // namespace velk::document
