/*
 * Moves documents between the live rows, the trash and full removal, taking along documents whose
 * "parent" names a removed root. cascade_delete turns each live row into a trash row under one
 * group hash, and untrash reads that group back by its tombstone. cascade_purge and cascade_forget
 * share one routine that drops the live row, the trash row and the log. Rows change at once
 * through persistence, while render work gathers in the caller's `ops`. Only the purge and forget
 * paths open a transaction and a commit turn here; cascade_delete and untrash open neither.
 */
#include "velk/document/store_ops/trash.h"

#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "support.h"
#include "velk/document/editing/filter.h"
#include "velk/document/store_ops/render_handover.h"
#include "velk/document/store_ops/render_in_full.h"

namespace velk::document {

namespace {

using store_detail::hash_value;

// The row of a document back from the trash.
RenderOp row_render(const DocumentStore& store, const TrashEntry& row, const std::string& type) {
  const TimestampNames names = store_detail::timestamps_of(store, type);
  // A document without a time is rendered with time 0 rather than refused.
  const std::uint64_t time = row.doc.time().value_or(0);
  return Upsert{render_flat(row.doc, names.created, names.updated, time, row.luid), row.root, type};
}

// Matches on the parent's hash as a stored value, so it finds direct children only; deeper levels
// come from the recursion in the cascades.
EditFilter children_of(const Hash& root) {
  return {FilterPredicate::eq("parent", hash_value(root))};
}

// `visited` holds the roots this call has entered; a "parent" cycle would
// otherwise recurse forever.
Result<std::monostate, StoreError> cascade_delete_from(
    const DocumentStore& store, const Hash& root, const Hash& grp, const Bytes& deleted_by,
    std::int64_t deleted_at, std::vector<RenderOp>& ops, std::vector<Hash>& deleted,
    std::set<Hash>& visited) {
  // A root met twice counts as done, not as an error, so the caller's loop goes on to the next
  // child.
  if (!visited.insert(root).second) return std::monostate{};
  auto& db = *store.persistence;
  auto row = db.get_document(root);
  VELK_STORE_TRY(row);
  // An absent row is success too. Nothing is added to `ops` or `deleted`, so the caller can tell
  // from `deleted` that nothing was removed.
  if (!row.value()) return std::monostate{};
  // Kept past delete_document below, because the trash row and the render ops are both built from
  // it.
  const StoredDocument stored = std::move(*row.value());

  auto children = db.find_documents(children_of(root));
  VELK_STORE_TRY(children);
  // Children go first, so `deleted` lists descendants before their parent: for A with child B and
  // grandchild C it reads C, B, A.
  for (const auto& [child, unused] : children.value()) {
    auto done = cascade_delete_from(store, child, grp, deleted_by, deleted_at, ops, deleted,
                                    visited);
    if (!done) return done;
  }

  const auto type = stored.doc.doc_type();
  // luid and prev_edit go into the trash row because untrash rebuilds the live row from it alone.
  VELK_STORE_TRY(db.put_trash(TrashEntry{root, stored.doc, stored.luid, stored.prev_edit, type,
                                         deleted_by, deleted_at, grp}));
  VELK_STORE_TRY(db.delete_document(root));
  // An untyped document has no rendered row to remove, but it still moves to the trash and is
  // still reported in `deleted`.
  if (type) {
    // Asked for before the Delete is pushed, so a failure here adds no op for this root.
    auto archives = store.render_ops_for_document(*type, root, &stored.doc, deleted_at,
                                                  stored.luid);
    if (!archives) return err(std::move(archives).error());
    ops.push_back(Delete{*type, root});
    for (auto& op : archives.value()) ops.push_back(std::move(op));
  }
  deleted.push_back(root);
  return std::monostate{};
}

// Whether a removal bans the roots it removes: a purge does, a forget
// leaves them for a peer to bring again.
enum class Ban { Yes, No };

// Works through children before their parent, like the delete cascade, but also accepts a root
// that is only in the trash. On an error `ops` and `purged` are left partly filled; cascade_remove
// cuts them back.
Result<std::monostate, StoreError> cascade_purge_from(const DocumentStore& store,
                                                      const Hash& root,
                                                      std::vector<RenderOp>& ops,
                                                      std::vector<Hash>& purged,
                                                      std::set<Hash>& visited, Ban ban) {
  if (!visited.insert(root).second) return std::monostate{};
  auto& db = *store.persistence;
  auto row = db.get_document(root);
  VELK_STORE_TRY(row);
  auto trashed = db.get_trash(root);
  VELK_STORE_TRY(trashed);
  std::optional<std::string> type;
  // The type is needed for the Delete op at the end. A live row decides it when there is one,
  // otherwise the type kept in the trash row does.
  if (row.value()) {
    type = row.value()->doc.doc_type();
  } else if (trashed.value()) {
    type = trashed.value()->doc_type;
  } else {
    // A purge bans even a root that has no row here. Such a root is not added to `purged`, and its
    // children are not looked for.
    if (ban == Ban::Yes) VELK_STORE_TRY(db.ban_root(root));
    return std::monostate{};
  }

  // A root whose rows lag (its render failed) is rendered in full while
  // its log is still here: after the purge nothing could render its history.
  // The caller holds the store's turn, which guards `stale`.
  if (store.commit_order->stale.count(root) != 0) {
    // These ops go in ahead of this root's own Delete, so the history is rendered first and the
    // row removed last.
    auto whole = render_in_full_ops(store, root);
    if (!whole) return err(std::move(whole).error());
    for (auto& op : whole.value()) ops.push_back(std::move(op));
  }

  auto live = db.find_documents(children_of(root));
  VELK_STORE_TRY(live);
  for (const auto& [child, unused] : live.value()) {
    auto done = cascade_purge_from(store, child, ops, purged, visited, ban);
    if (!done) return done;
  }
  // Children already in the trash have no live row for the query above to find, so the trash is
  // searched by hand. It is read after the live children are purged, when their own trash rows are
  // gone.
  auto trash = db.list_trash();
  VELK_STORE_TRY(trash);
  for (const auto& entry : trash.value()) {
    const cbor::Value* parent = entry.doc.get("parent");
    if (!parent || !parent->is_bytes()) continue;
    auto parent_root = Hash::from_bytes(parent->as_bytes());
    if (!parent_root || *parent_root != root) continue;
    auto done = cascade_purge_from(store, entry.root, ops, purged, visited, ban);
    if (!done) return done;
  }

  // Both rows are deleted whichever one was found, so a root that is live and trashed at once
  // leaves neither behind.
  VELK_STORE_TRY(db.delete_document(root));
  VELK_STORE_TRY(db.delete_trash(root));
  VELK_STORE_TRY(db.delete_log(root));
  if (ban == Ban::Yes) VELK_STORE_TRY(db.ban_root(root));
  if (type) ops.push_back(Delete{*type, root});
  purged.push_back(root);
  return std::monostate{};
}

}  // namespace

// Starts the walk with an empty visited set. On an error `ops` and `deleted` still hold what was
// added before it.
Result<std::monostate, StoreError> cascade_delete(const DocumentStore& store, const Hash& root,
                                                  const Hash& grp, const Bytes& deleted_by,
                                                  std::int64_t deleted_at,
                                                  std::vector<RenderOp>& ops,
                                                  std::vector<Hash>& deleted) {
  std::set<Hash> visited;
  return cascade_delete_from(store, root, grp, deleted_by, deleted_at, ops, deleted, visited);
}

// Pushes the current row at once and marks the root stale, which records that its other rows still
// lag. The caller must hold the store's turn, since that guards `stale`. Without a render handler
// nothing is marked.
void render_back_in_full(const DocumentStore& store, const TrashEntry& row, std::vector<RenderOp>& ops) {
  const auto type = row.doc.doc_type();
  if (!type) return;
  ops.push_back(row_render(store, row, *type));
  if (store.render_handler) store.commit_order->stale.insert(row.root);
}

Result<std::vector<Hash>, StoreError> untrash(const DocumentStore& store, const Hash& tombstone,
                                              const Hash& head, std::vector<RenderOp>& ops,
                                              const Document* top_state) {
  auto& db = *store.persistence;
  auto entry = db.get_log_entry(tombstone);
  VELK_STORE_TRY(entry);
  // Stays empty when the tombstone is not in the log. Each row then counts as a cascaded one, and
  // `head` and `top_state` go unused.
  std::optional<Hash> top;
  if (entry.value()) top = entry.value()->root;
  auto group = db.trash_group(tombstone);
  VELK_STORE_TRY(group);

  std::vector<Hash> restored;
  for (auto& row : group.value()) {
    if (top_state && top && *top == row.root) row.doc = *top_state;
    // Only the top document has the restore at `head` as its newest edit; the others go back to
    // the edit they had when trashed.
    const std::optional<Hash> prev_edit = (top && *top == row.root) ? head : row.prev_edit;
    VELK_STORE_TRY(db.put_document(row.root, StoredDocument{row.doc, row.luid, prev_edit}));
    VELK_STORE_TRY(db.delete_trash(row.root));
    restored.push_back(row.root);
    if (!top || *top != row.root) {
      render_back_in_full(store, row, ops);
      continue;
    }
    if (auto type = row.doc.doc_type()) {
      ops.push_back(row_render(store, row, *type));
      // Its items are current again, added by the restore, as a render in
      // full of its log gives them.
      auto restore = db.get_log_entry(head);
      VELK_STORE_TRY(restore);
      if (restore.value()) {
        auto envelope = Document::from_cbor(restore.value()->cbor);
        VELK_STORE_TRY(envelope);
        // The time and actor are those of the restore entry, not of the document's last edit
        // before it was trashed.
        auto back = store.render_ops_for_change(*type, row.root, nullptr, &row.doc, restore.value()->time,
                                                store_detail::actor_of(envelope->uid().value_or(Bytes{})));
        if (!back) return err(std::move(back).error());
        for (auto& op : back.value()) ops.push_back(std::move(op));
      }
    }
  }
  return restored;
}

namespace {

// Runs one removal under the root's queue, a commit turn and a transaction. `ops` and `purged` may
// already hold items, so the sizes on entry mark where this call's share starts: with 3 ops before
// and 4 added, items 3 to 6 are marked and rendered, and a failure cuts back to 3.
Result<std::monostate, StoreError> cascade_remove(const DocumentStore& store, const Hash& root,
                                                  std::vector<RenderOp>& ops, std::vector<Hash>& purged, Ban ban) {
  // The removals and bans of the whole cascade land together or not at all,
  // and render in the same turn.
  const auto queue = store_detail::root_queue(store, root);
  // Taken before the turn, so on leaving the turn ends first and the queue is released last.
  std::lock_guard one_writer(*queue);
  const auto ops_before = ops.size();
  const auto purged_before = purged.size();
  CommitTurn turn(store);
  auto done = store_detail::in_transaction<std::monostate>(store, [&]() -> Result<std::monostate, StoreError> {
    std::set<Hash> visited;
    auto removed = cascade_purge_from(store, root, ops, purged, visited, ban);
    if (!removed) return removed;
    // Marked inside the transaction, so a failure to mark fails the removal as well.
    return turn.mark_unrendered(
        root, std::vector<RenderOp>(ops.begin() + static_cast<std::ptrdiff_t>(ops_before), ops.end()));
  });
  if (!done) {
    // The transaction covers the database only; these vectors have to be cut back by hand.
    ops.resize(ops_before);
    purged.resize(purged_before);
    return done;
  }
  // Reached only once the transaction has succeeded, so a removal that failed is not rendered.
  turn.render(root, std::vector<RenderOp>(ops.begin() + static_cast<std::ptrdiff_t>(ops_before), ops.end()));
  return done;
}

}  // namespace

Result<std::monostate, StoreError> cascade_purge(const DocumentStore& store, const Hash& root,
                                                 std::vector<RenderOp>& ops,
                                                 std::vector<Hash>& purged) {
  return cascade_remove(store, root, ops, purged, Ban::Yes);
}

Result<std::monostate, StoreError> cascade_forget(const DocumentStore& store, const Hash& root,
                                                  std::vector<RenderOp>& ops, std::vector<Hash>& forgotten) {
  return cascade_remove(store, root, ops, forgotten, Ban::No);
}

Result<std::optional<Document>, StoreError> get(const DocumentStore& store, const Hash& root) {
  auto doc = store.persistence->fetch_document(root);
  VELK_STORE_TRY(doc);
  return std::move(doc).value();
}

}  // namespace velk::document
