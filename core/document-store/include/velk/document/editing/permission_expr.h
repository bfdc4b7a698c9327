// PermissionExpr: who a write rule lets act. Header-only and free of the CBOR
// value type, so the type schema records can hold expressions without linking
// the editing library. Parsing and evaluation live in permission.h and
// permission_eval.h.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velk::document {

using UidBytes = std::vector<std::uint8_t>;

struct PermissionExpr {
  enum class Kind : std::uint8_t {
    Any,          // every writer
    None,         // no writer
    Uid,          // uids[0]
    Uids,         // uids (non-empty when parsed)
    Field,        // uid(s) stored in document field `name`
    ParentField,  // uid(s) stored in parent field `name` (no caret)
    Role,         // members whose role is `name`
    Require,      // members granted permission `name`
    Or,           // union of `members`
  };

  Kind kind = Kind::None;
  std::vector<UidBytes> uids;
  std::string name;
  std::vector<PermissionExpr> members;

  static PermissionExpr any() { return {Kind::Any, {}, {}, {}}; }
  static PermissionExpr none() { return {Kind::None, {}, {}, {}}; }
  static PermissionExpr uid(UidBytes u) { return {Kind::Uid, {std::move(u)}, {}, {}}; }
  static PermissionExpr uid_list(std::vector<UidBytes> us) { return {Kind::Uids, std::move(us), {}, {}}; }
  static PermissionExpr field(std::string n) { return {Kind::Field, {}, std::move(n), {}}; }
  static PermissionExpr parent_field(std::string n) { return {Kind::ParentField, {}, std::move(n), {}}; }
  static PermissionExpr role(std::string r) { return {Kind::Role, {}, std::move(r), {}}; }
  static PermissionExpr require(std::string p) { return {Kind::Require, {}, std::move(p), {}}; }
  static PermissionExpr any_of(std::vector<PermissionExpr> ms) { return {Kind::Or, {}, {}, std::move(ms)}; }

  bool operator==(const PermissionExpr&) const = default;
};

}  // namespace velk::document
