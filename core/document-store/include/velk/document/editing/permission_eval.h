// Evaluating permission expressions against the documents of one write
// check: who an expression stands for, whether the writer is among them, and
// whether a rule's `unless` condition holds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/result.h"
#include "velk/cbor/value.h"
#include "velk/document/editing/permission_expr.h"

namespace velk::document {

struct ResolvedUids {
  enum class Kind : std::uint8_t { Anyone, Nobody, Listed };
  Kind kind = Kind::Nobody;
  std::vector<UidBytes> uids;  // Listed: in order found, duplicates kept

  static ResolvedUids anyone() { return {Kind::Anyone, {}}; }
  static ResolvedUids nobody() { return {Kind::Nobody, {}}; }
  static ResolvedUids listed(std::vector<UidBytes> uids) { return {Kind::Listed, std::move(uids)}; }
  bool operator==(const ResolvedUids&) const = default;
};

struct WriteContext;

// A hook the store may hold, asked before the built-in resolution. Must be
// safe to call from any thread.
class PermissionResolver {
 public:
  virtual ~PermissionResolver() = default;
  // nullopt declines; otherwise the answer (or failure text) stands.
  virtual std::optional<Result<ResolvedUids, std::string>> resolve(const PermissionExpr& expr,
                                                                    const WriteContext& context) = 0;
};

// The documents one check reads. Borrows everything: the referenced values
// must outlive the context (it lives for one check only).
struct WriteContext {
  const cbor::Value& document;             // what Field, Role, Require read
  const cbor::Value* new_state = nullptr;  // conditions prefer it
  const cbor::Value* parent = nullptr;     // what ParentField and ^keys read
  std::span<const std::uint8_t> writer;
  bool creating = false;
  bool deleting = false;
  PermissionResolver* resolver = nullptr;  // optional
};

// Every kind but Or. Fails with the texts "Field {} is not a Buffer or
// Buffer[]", "Parent reference ^{} but no parent provided", ...
Result<ResolvedUids, std::string> resolve_builtin_permission(const PermissionExpr& expr,
                                                             const WriteContext& context);

// Asks the context's resolver first; an Or is the union of its members, the
// failures of members being dropped and an Anyone member ending it at once.
Result<ResolvedUids, std::string> resolve_permission(const PermissionExpr& expr,
                                                     const WriteContext& context);

// Whether the context's writer is among those the expression stands for; a
// failed resolution passes its text up.
Result<bool, std::string> permission_allows(const PermissionExpr& expr, const WriteContext& context);

// A map of dotted path to required value (keys starting with ^ read the
// parent); anything else never holds.
bool condition_matches(const cbor::Value& condition, const cbor::Value& document,
                       const cbor::Value* parent);

std::vector<UidBytes> members_with_role(std::span<const cbor::Value> members, std::string_view role);
std::vector<UidBytes> members_with_permission(std::span<const cbor::Value> members,
                                              std::string_view permission);
// The byte strings among `values`, in order.
std::vector<UidBytes> collect_uid_list(std::span<const cbor::Value> values);

// Lower-case hex, two digits per byte.
std::string hex_text(std::span<const std::uint8_t> bytes);

}  // namespace velk::document
