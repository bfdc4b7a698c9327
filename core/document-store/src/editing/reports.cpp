/*
 * Renders write rules and type schemas as data, in two ways. For CBOR, write_rules_value walks a
 * type's rules and hands each field to field_rule_value, which relies on permission_value for the
 * expressions. For display, capabilities flattens the same rules into a list of labelled actions,
 * next to the display details of the fields. All results are built fresh from const input, and no
 * state is kept between calls.
 */
#include "velk/document/editing/reports.h"

#include <fmt/format.h>

namespace velk::document {

namespace {

cbor::Value text(std::string s) { return cbor::Value::text(std::move(s)); }

void push(cbor::Map& m, std::string key, cbor::Value v) { m.emplace_back(text(std::move(key)), std::move(v)); }

// A template because RuleSpec and FieldRuleSpec both carry the display members read here. Without
// a label, the key itself stands in as the English text.
template <typename Rule>
Capability capability_of(const std::string& key, const Rule& rule) {
  Capability c;
  c.key = key;
  c.label = rule.label ? *rule.label : LocalizedText{{"en", key}};
  c.description = rule.description;
  c.icon = rule.icon;
  c.category = rule.category;
  c.confirm = rule.confirm;
  return c;
}

}  // namespace

// Recurses through Or: the members Field "owner" and Role "admin" give ["owner", {"role":
// "admin"}].
cbor::Value permission_value(const PermissionExpr& expr) {
  using K = PermissionExpr::Kind;
  switch (expr.kind) {
    case K::Any: return text("any");
    case K::None: return text("none");
    // front() on an empty list would be undefined, so an empty list gives empty bytes.
    case K::Uid: return cbor::Value::bytes(expr.uids.empty() ? UidBytes{} : expr.uids.front());
    case K::Uids: {
      cbor::Array a;
      for (const auto& u : expr.uids) a.push_back(cbor::Value::bytes(u));
      return cbor::Value::array(std::move(a));
    }
    case K::Field: return text(expr.name);
    // The caret tells a parent's field from the document's own: "^team" against "team".
    case K::ParentField: return text(fmt::format("^{}", expr.name));
    case K::Role: {
      cbor::Map m;
      push(m, "role", text(expr.name));
      return cbor::Value::map(std::move(m));
    }
    case K::Require: {
      cbor::Map m;
      push(m, "require", text(expr.name));
      return cbor::Value::map(std::move(m));
    }
    case K::Or: {
      cbor::Array a;
      for (const auto& member : expr.members) a.push_back(permission_value(member));
      return cbor::Value::array(std::move(a));
    }
  }
  // Reached only if kind holds a value outside the cases above.
  return text("none");
}

cbor::Value field_rule_value(const FieldRuleSpec& rule) {
  // A rule with nothing but its allow expression collapses to the bare permission: "any" alone,
  // but {"allow": "any", "immutable": true} once immutable is set.
  if (!rule.unless && !rule.add && !rule.remove && !rule.immutable) return permission_value(rule.allow);
  cbor::Map m;
  push(m, "allow", permission_value(rule.allow));
  if (rule.immutable) push(m, "immutable", cbor::Value::boolean(true));
  // The optional is tested, not its size, so an empty condition still writes an empty map.
  if (rule.unless) {
    cbor::Map cond;
    for (const auto& [path, value] : *rule.unless) push(cond, path, value);
    push(m, "unless", cbor::Value::map(std::move(cond)));
  }
  if (rule.add) push(m, "add", permission_value(rule.add->allow));
  if (rule.remove) push(m, "remove", permission_value(rule.remove->allow));
  return cbor::Value::map(std::move(m));
}

cbor::Value write_rules_value(const TypeWriteRules& rules) {
  cbor::Map out;
  if (rules.delete_) push(out, "$delete", permission_value(rules.delete_->allow));
  // Without child rules "$child" is left out, while a listed child type with no rules of its own
  // still gets an empty map.
  if (!rules.children.empty()) {
    cbor::Map children;
    for (const auto& [type, child] : rules.children) {
      cbor::Map m;
      if (child.create) push(m, "$create", permission_value(child.create->allow));
      if (child.delete_) push(m, "$delete", permission_value(child.delete_->allow));
      for (const auto& [key, rule] : child.fields) push(m, key, field_rule_value(rule));
      push(children, type, cbor::Value::map(std::move(m)));
    }
    push(out, "$child", cbor::Value::map(std::move(children)));
  }
  for (const auto& [key, rule] : rules.fields) push(out, key, field_rule_value(rule));
  return cbor::Value::map(std::move(out));
}

Capability rule_capability(const std::string& key, const RuleSpec& rule) { return capability_of(key, rule); }

Capability field_rule_capability(const std::string& key, const FieldRuleSpec& rule) {
  return capability_of(key, rule);
}

// Action keys spell the place of the rule, so a create rule for child type "note" becomes
// "$child.note.$create". The type's own delete comes first, then the children, then the fields,
// each field directly followed by its add and remove parts.
TypeCapabilities capabilities(const TypeSchema& schema) {
  TypeCapabilities caps;
  caps.type = schema.name;
  caps.meta = schema.meta;
  caps.share = schema.share;
  for (const auto& [name, spec] : schema.fields) {
    // Filled by position, so this order must match the members of FieldDisplay.
    caps.fields.emplace(name, FieldDisplay{spec.label, spec.description, spec.placeholder, spec.icon, spec.temporal});
  }
  const TypeWriteRules& w = schema.write;
  if (w.delete_) caps.actions.push_back(rule_capability("$delete", *w.delete_));
  for (const auto& [type, child] : w.children) {
    if (child.create) caps.actions.push_back(rule_capability(fmt::format("$child.{}.$create", type), *child.create));
    if (child.delete_) caps.actions.push_back(rule_capability(fmt::format("$child.{}.$delete", type), *child.delete_));
    for (const auto& [key, rule] : child.fields) {
      caps.actions.push_back(field_rule_capability(fmt::format("$child.{}.{}", type, key), rule));
    }
  }
  for (const auto& [key, rule] : w.fields) {
    caps.actions.push_back(field_rule_capability(key, rule));
    if (rule.add) caps.actions.push_back(rule_capability(fmt::format("{}.add", key), *rule.add));
    if (rule.remove) caps.actions.push_back(rule_capability(fmt::format("{}.remove", key), *rule.remove));
  }
  return caps;
}

}  // namespace velk::document
