/*
 * Decides whether a uid may make a write by judging the previous and next states of a document
 * against write rules. validate_write passes a document with a bytes "parent" on to
 * validate_child, which takes the rules from the loaded parent; other documents use the rules
 * handed in. Both treat a missing previous state as creation, a missing next state as deletion and
 * two states as an edit, and share check_creation_fields and check_edit. The result is a list of
 * errors, and an empty list means that the write may go ahead.
 */
#include "velk/document/editing/validator.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "velk/document/editing/permission.h"
#include "velk/document/editing/update.h"
#include "velk/document/share.h"

namespace velk::document {

namespace {

using Errors = std::vector<ValidationError>;

// Set by the store itself, not by the writer's field rules.
constexpr std::string_view kCreationExempt[] = {"uid", "hash", "time", "write", "share", "_type", "parent"};

// Bundles what stays the same during one validation, so each call to context supplies only the
// states and flags. It owns nothing: the rules, the uid bytes and the parent must outlive it.
struct Check {
  const cbor::Value& rules;
  std::span<const std::uint8_t> uid;
  PermissionResolver* resolver;
  const cbor::Value* parent;

  WriteContext context(const cbor::Value& doc, const cbor::Value* new_doc, bool creating,
                       bool deleting) const {
    return WriteContext{doc, new_doc, parent, uid, creating, deleting, resolver};
  }
};

// The character after the prefix must be a dot, so "write" and "write.title" are under "write" but
// "writer" is not.
bool is_under(std::string_view path, std::string_view field) {
  return path == field || (path.size() > field.size() && path.substr(0, field.size()) == field &&
                           path[field.size()] == '.');
}

// Each search resumes after the last hit, so hits don't overlap. The word must not be empty, or
// the search would stay in one place forever.
size_t count_occurrences(std::string_view text, std::string_view word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size())) ++n;
  return n;
}

// The path itself; for an array element "base[*]" then "base"; each dotted
// prefix, longest first; "*". Unparsable entries count as missing.
std::optional<FieldRule> find_rule(const cbor::Value& rules, const std::string& path) {
  // For "tags[2]" the order is "tags[2]", "tags[*]", "tags", "*"; for "a.b.c" it is "a.b.c",
  // "a.b", "a", "*". The first hit wins, so a specific rule overrides a general one.
  if (auto r = WriteRules::rule_for(rules, path)) return r;
  if (size_t bracket = path.rfind('['); bracket != std::string::npos) {
    std::string base = path.substr(0, bracket);
    if (auto r = WriteRules::rule_for(rules, base + "[*]")) return r;
    if (auto r = WriteRules::rule_for(rules, base)) return r;
  }
  const std::string_view whole(path);
  // A dot at index 0 ends the loop, because dot - 1 would wrap round and restart the search from
  // the end of the path.
  for (size_t dot = whole.rfind('.'); dot != std::string_view::npos;
       dot = dot == 0 ? std::string_view::npos : whole.rfind('.', dot - 1)) {
    if (auto r = WriteRules::rule_for(rules, whole.substr(0, dot))) return r;
  }
  return WriteRules::rule_for(rules, "*");
}

void check_creation_fields(const Check& check, const cbor::Value& next, Errors& errors) {
  if (!next.is_map()) return;
  // There is no earlier state, so the new document stands in for both.
  const WriteContext ctx = check.context(next, &next, true, false);
  for (const auto& [k, v] : next.as_map()) {
    if (!k.is_text()) continue;
    const std::string& key = k.as_text();
    if (std::find(std::begin(kCreationExempt), std::end(kCreationExempt), key) != std::end(kCreationExempt)) {
      continue;
    }
    auto rule = WriteRules::rule_for(check.rules, key);
    // Only top-level keys are judged here, so the exact name and the wildcard are tried without
    // the prefix walk of find_rule.
    if (!rule) rule = WriteRules::rule_for(check.rules, "*");
    if (!rule) {
      errors.push_back({key, "No rule found for path (deny by default)"});
      continue;
    }
    // A rule without an allow expression sets no limit on creation, whereas judge_change refuses a
    // change that is left without one.
    if (!rule->allow) continue;
    // Two outcomes are kept apart: an evaluation that failed brings its own message, while a plain
    // false is a denial.
    auto allowed = permission_allows(*rule->allow, ctx);
    if (!allowed) errors.push_back({key, std::move(allowed).error()});
    else if (!*allowed) errors.push_back({key, "Not allowed to set this field"});
  }
}

// Judges one change by its rule; at most one error.
std::optional<std::string> judge_change(const FieldRule& rule, ChangeKind kind, const WriteContext& ctx) {
  // Comes first, so neither an add part nor a remove part can open an immutable field.
  if (rule.immutable) return "Field is immutable";
  const PermissionExpr* expr = rule.allow ? &*rule.allow : nullptr;
  const cbor::Value* condition = rule.unless ? &*rule.unless : nullptr;
  // The conditional yields a temporary that this reference keeps alive to the end of the function,
  // so the pointers taken into it below stay valid.
  const std::optional<Rule>& part = kind == ChangeKind::ArrayAdd      ? rule.add
                                    : kind == ChangeKind::ArrayRemove ? rule.remove
                                                                      : std::optional<Rule>();
  // The part replaces the general expression and its condition together. With allow "none" and add
  // "any", an element may be added but the field may not be replaced.
  if (part) {
    expr = &part->allow;
    condition = part->unless ? &*part->unless : nullptr;
  }
  if (!expr) return fmt::format("No permission specified for change type {}", change_kind_name(kind));
  // Tested before the permission, so a matching condition denies even a uid that the expression
  // would let through. The new state is used where there is one.
  if (condition && condition_matches(*condition, ctx.new_state ? *ctx.new_state : ctx.document, ctx.parent)) {
    return "Change denied by 'unless' condition";
  }
  auto allowed = permission_allows(*expr, ctx);
  if (!allowed) return std::move(allowed).error();
  if (!*allowed) return "Not allowed to modify this field";
  return std::nullopt;
}

// Every change is judged, "share" included: who may see a document is as
// much its content as any field.
void check_edit(const Check& check, const cbor::Value& previous, const cbor::Value& next, bool child,
                Errors& errors) {
  const WriteContext ctx = check.context(previous, &next, false, false);
  // Errors are collected rather than ending the loop, so one call reports every refused path.
  for (const auto& change : changed_paths(previous, next)) {
    const std::string& path = change.path;
    // A document keeps the type its first entry's claim named; a child its
    // "type" too.
    if (path == "_type" || (child && path == "type")) {
      errors.push_back({path, fmt::format("{} is immutable", path)});
      continue;
    }
    // "write.write" counts two and goes on to the rules; "write.write.write" counts three and is
    // refused before any lookup.
    if (!child && is_under(path, "write") && count_occurrences(path, "write") >= 3) {
      errors.push_back({path, "Meta-rule depth limit exceeded (max 2 levels of 'write')"});
      continue;
    }
    auto rule = find_rule(check.rules, path);
    if (!rule) {
      errors.push_back({path, "No rule found for path (deny by default)"});
      continue;
    }
    if (auto message = judge_change(*rule, change.kind, ctx)) errors.push_back({path, std::move(*message)});
  }
}

// Needs at least one state, which validate_write has checked. Failures before the field checks
// return a single error at once, since nothing more can be judged without a parent, a type or
// rules.
Errors validate_child(const cbor::Value* previous, const cbor::Value* next, const cbor::Value& doc,
                      const UidBytes& parent_ref, std::span<const std::uint8_t> uid,
                      const WriteCheckContext& context) {
  // The callback may be absent, or present but empty; either would make the call below invalid.
  if (!context.fetch_parent || !*context.fetch_parent) {
    return {{"parent", "Child document requires parent, but no fetch_parent callback provided"}};
  }
  // Must live until the end of the function, because parent and the contexts built from it point
  // into this document.
  const std::optional<Document> loaded = (*context.fetch_parent)(parent_ref);
  if (!loaded) return {{"parent", fmt::format("Parent document not found: {}", hex_text(parent_ref))}};
  const cbor::Value* parent = &loaded->value();
  const cbor::Value* type = doc.find("_type");
  if (!type || !type->is_text()) return {{"_type", "Child document has no _type"}};
  const std::string& type_name = type->as_text();
  const cbor::Value* write = parent->find("write");
  // A "write" that is not a map counts as having no rules, which refuses the child below.
  const std::optional<cbor::Value> rules =
      write && write->is_map() ? child_type_rules(*write, type_name) : std::nullopt;
  if (!rules) return {{"type", fmt::format("Parent has no rules for child type '{}'", type_name)}};

  PermissionResolver* resolver = context.permission_resolver.get();
  const Check check{*rules, uid, resolver, parent};
  Errors errors;
  if (!previous) {
    auto create = WriteRules::create_rule(*rules);
    if (!create) return {{"", fmt::format("No $create rule for type '{}' - creation not allowed", type_name)}};
    // A new child has no earlier state, so $create is evaluated with the parent as the current
    // document and the child as the new one.
    auto allowed = permission_allows(*create, check.context(*parent, next, true, false));
    if (!allowed) return {{"", std::move(allowed).error()}};
    if (!*allowed) return {{"", fmt::format("Uid not allowed to create {} documents", type_name)}};
    check_creation_fields(check, *next, errors);
  } else if (!next) {
    auto del = WriteRules::delete_rule(*rules);
    if (!del) return {{"", fmt::format("No $delete rule for type '{}' - deletion not allowed", type_name)}};
    // Deletion depends on this one rule; the field rules are not consulted.
    auto allowed = permission_allows(*del, check.context(*previous, nullptr, false, true));
    if (!allowed) return {{"", std::move(allowed).error()}};
    if (!*allowed) return {{"", fmt::format("Uid not allowed to delete this {}", type_name)}};
  } else {
    check_edit(check, *previous, *next, true, errors);
  }
  return errors;
}

}  // namespace

std::vector<ValidationError> validate_write(const cbor::Value* previous, const cbor::Value* next,
                                            const cbor::Value& rules,
                                            std::span<const std::uint8_t> uid,
                                            const WriteCheckContext& context) {
  if (!previous && !next) return {{"", "No document provided"}};
  // The old state takes precedence, so an edit that changes "parent" or "_type" is still judged by
  // the values the document had before.
  const cbor::Value& doc = previous ? *previous : *next;
  if (const cbor::Value* parent_ref = doc.find("parent"); parent_ref && parent_ref->is_bytes()) {
    return validate_child(previous, next, doc, parent_ref->as_bytes(), uid, context);
  }

  PermissionResolver* resolver = context.permission_resolver.get();
  const Check check{rules, uid, resolver, nullptr};
  Errors errors;
  if (!previous) {
    check_creation_fields(check, *next, errors);
  } else if (!next) {
    auto del = WriteRules::delete_rule(rules);
    // A missing rule denies, just as a missing field rule does.
    if (!del) return {{"", "No $delete rule - deletion not allowed"}};
    auto allowed = permission_allows(*del, check.context(*previous, nullptr, false, true));
    if (!allowed) return {{"", std::move(allowed).error()}};
    if (!*allowed) return {{"", "Not allowed to delete this document"}};
  } else {
    check_edit(check, *previous, *next, false, errors);
  }
  return errors;
}

}  // namespace velk::document
