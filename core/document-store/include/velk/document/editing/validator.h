// The write check: judges one create, edit or delete of a document against
// the rule map in force and lists every violation (empty = allowed).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "velk/cbor/value.h"
#include "velk/document/editing/permission_eval.h"
#include "velk/document/errors.h"
#include "velk/document/store.h"

namespace velk::document {

// What the store lends to one call; build a fresh one per call. The parent
// loader runs on the caller's thread and may block on storage.
struct WriteCheckContext {
  std::shared_ptr<ParentLoader> fetch_parent;  // null: no loader
  std::shared_ptr<PermissionResolver> permission_resolver;  // null: none installed
};

// `previous` and `next` may each be null: create (next only), edit (both),
// delete or restore (previous only). `rules` is the previous state's "write"
// map for edits and deletions (ignored for child documents, which are judged
// by their parent's "$child" rules). Changes of "share" are judged like any
// other field.
std::vector<ValidationError> validate_write(const cbor::Value* previous, const cbor::Value* next,
                                            const cbor::Value& rules,
                                            std::span<const std::uint8_t> uid,
                                            const WriteCheckContext& context);

}  // namespace velk::document
