/*
 * Decides whether the writer in a WriteContext is covered by a permission expression.
 * permission_allows calls resolve_permission, which asks the context's resolver first, expands
 * alternatives itself and leaves the other kinds to resolve_builtin_permission. The outcome is
 * anyone, nobody or a list of uids, and the writer is then looked for in that list.
 * condition_matches stands apart: it tests a map of expected field values against the document and
 * its parent.
 */
#include "velk/document/editing/permission_eval.h"

#include <fmt/format.h>

#include <algorithm>

#include "velk/document/editing/filter.h"
#include "velk/document/hex.h"

namespace velk::document {

namespace {

// The first of "uid", "userId", "id" whose first entry holds bytes.
const cbor::Value* member_uid(const cbor::Value& member) {
  // The order is a priority: a member with bytes under both "uid" and "id" is known by "uid". An
  // entry of another kind is skipped and the next key tried.
  for (std::string_view key : {"uid", "userId", "id"}) {
    if (const cbor::Value* v = member.find(key); v && v->is_bytes()) return v;
  }
  return nullptr;
}

// Reads one uid or an array of them; a missing field and a field of the wrong kind both give an
// empty optional, which the callers turn into an error.
std::optional<ResolvedUids> uids_at(const cbor::Value* found) {
  if (!found) return std::nullopt;
  if (found->is_bytes()) return ResolvedUids::listed({found->as_bytes()});
  if (found->is_array()) {
    const auto& arr = found->as_array();
    // One element that is not bytes rejects the whole array. An empty array passes and gives an
    // empty list, which grants nobody but is not an error.
    if (std::all_of(arr.begin(), arr.end(), [](const auto& e) { return e.is_bytes(); })) {
      return ResolvedUids::listed(collect_uid_list(arr));
    }
  }
  return std::nullopt;
}

// The member list: "members" when present (whatever its kind), else
// "signers"; null when the entry taken is no array.
const cbor::Array* member_list(const cbor::Value& document) {
  const cbor::Value* list = document.find("members");
  if (!list) list = document.find("signers");
  return list && list->is_array() ? &list->as_array() : nullptr;
}

}  // namespace

// Unlike uids_at, this skips elements that are not bytes and keeps the others, in order and with
// repeats.
std::vector<UidBytes> collect_uid_list(std::span<const cbor::Value> values) {
  std::vector<UidBytes> out;
  for (const auto& v : values) {
    if (v.is_bytes()) out.push_back(v.as_bytes());
  }
  return out;
}

// Members that are no map, have another role or carry no usable uid are left out, so the list may
// be empty.
std::vector<UidBytes> members_with_role(std::span<const cbor::Value> members, std::string_view role) {
  std::vector<UidBytes> out;
  for (const auto& m : members) {
    if (!m.is_map()) continue;
    const cbor::Value* r = nullptr;
    for (const auto& [k, v] : m.as_map()) {
      // The text check is part of the search, so a "role" entry of another kind does not hide a
      // later text one.
      if (k.is_text() && k.as_text() == "role" && v.is_text()) {
        r = &v;
        break;
      }
    }
    if (!r || r->as_text() != role) continue;
    if (const cbor::Value* uid = member_uid(m)) out.push_back(uid->as_bytes());
  }
  return out;
}

std::vector<UidBytes> members_with_permission(std::span<const cbor::Value> members,
                                              std::string_view permission) {
  std::vector<UidBytes> out;
  for (const auto& m : members) {
    if (!m.is_map()) continue;
    const cbor::Value* perms = m.find("permissions");
    if (!perms || !perms->is_map()) continue;
    // Only a boolean true under the exact name grants the permission; false, numbers and text do
    // not. The permissions must be a map, so a plain list of names grants nothing.
    bool held = std::any_of(perms->as_map().begin(), perms->as_map().end(), [&](const auto& e) {
      return e.first.is_text() && e.first.as_text() == permission && e.second.is_bool() && e.second.as_bool();
    });
    if (!held) continue;
    if (const cbor::Value* uid = member_uid(m)) out.push_back(uid->as_bytes());
  }
  return out;
}

std::string hex_text(std::span<const std::uint8_t> bytes) { return hex_encode(bytes); }

// Resolves a single expression from the context alone. An error means the data needed to decide is
// missing or has the wrong shape, which differs from an empty list, where the check ran and found
// nobody.
Result<ResolvedUids, std::string> resolve_builtin_permission(const PermissionExpr& expr,
                                                             const WriteContext& context) {
  using K = PermissionExpr::Kind;
  switch (expr.kind) {
    case K::Any:
      return ResolvedUids::anyone();
    case K::None:
      return ResolvedUids::nobody();
    case K::Or:  // expanded by resolve_permission; reaching here is a caller bug
      return err(std::string("OR is handled by resolve_permission, not builtin"));
    case K::Uid:
    case K::Uids:
      return ResolvedUids::listed(expr.uids);
    case K::Field:
      // The name is a dotted path through maps: "team.owner" reaches the "owner" entry of "team".
      // lookup_field does not enter arrays, so uids inside a list of maps cannot be reached this
      // way.
      if (auto r = uids_at(lookup_field(context.document, expr.name))) return std::move(*r);
      return err(fmt::format("Field {} is not a Buffer or Buffer[]", expr.name));
    case K::ParentField:
      if (!context.parent) return err(fmt::format("Parent reference ^{} but no parent provided", expr.name));
      if (auto r = uids_at(lookup_field(*context.parent, expr.name))) return std::move(*r);
      return err(fmt::format("Field ^{} is not a Buffer or Buffer[]", expr.name));
    case K::Role: {
      const cbor::Array* members = member_list(context.document);
      if (!members) return err(std::string("No members/signers array for role check"));
      return ResolvedUids::listed(members_with_role(*members, expr.name));
    }
    case K::Require: {
      const cbor::Array* members = member_list(context.document);
      if (!members) return err(std::string("No members/signers array for permission check"));
      return ResolvedUids::listed(members_with_permission(*members, expr.name));
    }
  }
  // Reached only for a kind outside the enumerators above; it grants nobody.
  return ResolvedUids::nobody();
}

// Alternatives call back into this function, so the resolver is asked about the whole expression
// first and then about each member in turn. Where it gives no answer, the built-in meaning
// applies.
Result<ResolvedUids, std::string> resolve_permission(const PermissionExpr& expr,
                                                     const WriteContext& context) {
  if (context.resolver) {
    if (auto answer = context.resolver->resolve(expr, context)) return std::move(*answer);
  }
  if (expr.kind != PermissionExpr::Kind::Or) return resolve_builtin_permission(expr, context);
  std::vector<UidBytes> uids;
  for (const auto& member : expr.members) {
    auto r = resolve_permission(member, context);
    if (!r) continue;  // a failing member contributes nothing
    // Anyone ends the expansion, as further uids could add nothing. Returning it directly also
    // matters because the list built below cannot express it.
    if (r->kind == ResolvedUids::Kind::Anyone) return ResolvedUids::anyone();
    for (auto& u : r->uids) uids.push_back(std::move(u));
  }
  // If all members fail, this is an empty list and not an error: alternatives of an unreadable
  // field and a missing parent simply deny the writer.
  return ResolvedUids::listed(std::move(uids));
}

// An error is passed on and not turned into false, so the caller must handle "could not be
// decided" apart from "denied".
Result<bool, std::string> permission_allows(const PermissionExpr& expr, const WriteContext& context) {
  auto r = resolve_permission(expr, context);
  if (!r) return err(std::move(r).error());
  switch (r->kind) {
    case ResolvedUids::Kind::Anyone: return true;
    case ResolvedUids::Kind::Nobody: return false;
    case ResolvedUids::Kind::Listed:
      return std::any_of(r->uids.begin(), r->uids.end(), [&](const UidBytes& u) {
        // The form with both end iterators compares lengths too, so a uid that is only the
        // beginning of the writer's does not match.
        return std::equal(u.begin(), u.end(), context.writer.begin(), context.writer.end());
      });
  }
  return false;
}

// All entries must hold, and the first that does not ends the test; an empty map therefore holds.
// A key is a dotted path, taken from the parent when it starts with "^": {"^state": "open"} needs
// a parent whose "state" is "open".
bool condition_matches(const cbor::Value& condition, const cbor::Value& document,
                       const cbor::Value* parent) {
  if (!condition.is_map()) return false;
  for (const auto& [k, v] : condition.as_map()) {
    if (!k.is_text()) return false;
    std::string_view key = k.as_text();
    const cbor::Value* found = nullptr;
    if (!key.empty() && key[0] == '^') {
      if (!parent) return false;
      found = lookup_field(*parent, key.substr(1));
    } else {
      found = lookup_field(document, key);
    }
    // A missing field never matches, not even an expected null, which needs a null actually stored
    // in the field.
    if (!found || !exact_equal(*found, v)) return false;
  }
  return true;
}

}  // namespace velk::document
