// Moving documents with their descendants into the trash and back, purging
// them for good, and reading a document's current state.
//
// Descendants are documents whose "parent" is a 32-byte root. The walks are
// depth first (children before their parent) and visit each root at most
// once per call, so a cycle of "parent" links cannot recurse forever.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "velk/base/result.h"
#include "velk/document/document.h"
#include "velk/document/errors.h"
#include "velk/document/hash.h"
#include "velk/document/render.h"
#include "velk/document/store.h"

namespace velk::document {

// Trashes `root` and its descendants under deletion group `grp`; appends
// render operations to `ops` and trashed roots to `deleted`. A root without
// a document row is no failure.
Result<std::monostate, StoreError> cascade_delete(const DocumentStore& store, const Hash& root,
                                                  const Hash& grp, const Bytes& deleted_by,
                                                  std::int64_t deleted_at,
                                                  std::vector<RenderOp>& ops,
                                                  std::vector<Hash>& deleted);

// The renders of `row`, a document back from the trash with an ancestor:
// its own log does not show that deletion, so it renders as a render in
// full of its log gives it (its history, its items current again). Its
// history may be long: `ops` gets its row alone, and the root is marked as
// lagging, so that the turn's hand-over renders it in full a piece at a
// time (the row is what it keeps should that fail). The caller holds the
// store's turn.
void render_back_in_full(const DocumentStore& store, const TrashEntry& row, std::vector<RenderOp>& ops);

// Brings every trash row of group `tombstone` back; the tombstone's own root
// gets `head` as its prev_edit, and `top_state` as its state when given (what
// the restore changes beside bringing it back). Returns the restored roots
// in order. A descendant back with it renders as render_back_in_full says.
Result<std::vector<Hash>, StoreError> untrash(const DocumentStore& store, const Hash& tombstone,
                                              const Hash& head, std::vector<RenderOp>& ops,
                                              const Document* top_state = nullptr);

// Removes `root` and its live and trashed descendants with their logs and
// bans their roots, and renders the removal in the same turn of the store
// (CommitTurn); `ops` receives what was rendered. A root known nowhere is
// only banned.
Result<std::monostate, StoreError> cascade_purge(const DocumentStore& store, const Hash& root,
                                                 std::vector<RenderOp>& ops,
                                                 std::vector<Hash>& purged);

// As cascade_purge, without banning the roots: they are gone from this
// node, and a peer that holds them may bring them again (what a device
// kept of an identity it deleted, say, before it joins that identity again).
Result<std::monostate, StoreError> cascade_forget(const DocumentStore& store, const Hash& root,
                                                  std::vector<RenderOp>& ops, std::vector<Hash>& forgotten);

// The current state; none for a deleted, purged or unknown document.
Result<std::optional<Document>, StoreError> get(const DocumentStore& store, const Hash& root);

}  // namespace velk::document
