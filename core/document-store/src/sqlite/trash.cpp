// Rows of _ds_trash (deleted documents by deletion group) and _ds_bans.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "job.h"
#include "rows.h"
#include "velk/document/sqlite/sqlite_persistence.h"

namespace velk::document::sqlite {
namespace {

// The column order here is what read_trash_row counts on with its indexes 0 to 7. There is no
// trailing clause, so callers can append a WHERE.
constexpr const char* kSelectTrash =
    "SELECT root, doc, luid, prev_edit, doc_type, deleted_by, deleted_at, grp FROM _ds_trash";

// One row as SQLite stores it, before the JSON and the hashes are decoded. The two optional
// members are the columns that may be NULL; NULL in another column fails the read.
struct RawTrashRow {
  Bytes root;
  std::string doc;
  Bytes luid;
  std::optional<Bytes> prev_edit;
  std::optional<std::string> doc_type;
  Bytes deleted_by;
  std::int64_t deleted_at = 0;
  Bytes grp;
};

// TrashEntry::from_row: the eight columns in SELECT order, classes checked.
DbResult<RawTrashRow> read_trash_row(const Statement& s) {
  auto root = s.blob(0);
  if (!root) return err(std::move(root).error());
  auto doc = s.text(1);
  if (!doc) return err(std::move(doc).error());
  auto luid = s.blob(2);
  if (!luid) return err(std::move(luid).error());
  auto prev = s.blob_or_null(3);
  if (!prev) return err(std::move(prev).error());
  auto type = s.text_or_null(4);
  if (!type) return err(std::move(type).error());
  auto by = s.blob(5);
  if (!by) return err(std::move(by).error());
  auto at = s.integer(6);
  if (!at) return err(std::move(at).error());
  auto grp = s.blob(7);
  if (!grp) return err(std::move(grp).error());
  return RawTrashRow{std::move(root).value(), std::move(doc).value(), std::move(luid).value(),
                     std::move(prev).value(), std::move(type).value(), std::move(by).value(),
                     *at,                     std::move(grp).value()};
}

// trash_doc_from_json: the checks in their fixed order.
Result<TrashEntry, std::string> trash_doc_from_json(RawTrashRow& r) {
  auto doc = document_from_json(r.doc, "trash doc: ", "trash doc: ");
  if (!doc) return err(std::move(doc).error());
  // The order decides which error is reported when several columns are bad: doc, then prev_edit,
  // root and grp. luid and deleted_by stay plain bytes, so their length is not checked here.
  auto prev = opt_hash_from_blob(r.prev_edit);
  if (!prev) return err(std::move(prev).error());
  auto root = hash_from_blob(r.root);
  if (!root) return err(std::move(root).error());
  auto grp = hash_from_blob(r.grp);
  if (!grp) return err(std::move(grp).error());
  // Moves the strings and byte columns out of the raw row, which is spent afterwards.
  return TrashEntry{*root,           std::move(doc).value(), std::move(r.luid), *prev,
                    std::move(r.doc_type), std::move(r.deleted_by), r.deleted_at, *grp};
}

// Reads in two steps: the job on the connection only copies columns into raw rows, and the JSON
// and hash decoding runs once the job has returned. Every trash query that yields entries goes
// through here, each with its own WHERE and parameters.
PersistenceResult<std::vector<TrashEntry>> read_trash(const SharedConnection& connection,
                                                      const BlockingRunner& runner,
                                                      std::string sql,
                                                      std::vector<SqlParam> params) {
  auto raw = run_job<std::vector<RawTrashRow>>(
      connection, runner,
      [sql = std::move(sql), params = std::move(params)](Connection& db)
          -> DbResult<std::vector<RawTrashRow>> {
        return read_rows<RawTrashRow>(db, sql, params, read_trash_row);
      });
  if (!raw) return err(std::move(raw).error());
  return decode_rows<TrashEntry>(*raw, trash_doc_from_json);
}

}  // namespace

// Stores the entry under its root, replacing an earlier one. The document is turned into JSON
// first, so one that cannot be encoded returns before any statement runs.
PersistenceResult<std::monostate> SqlitePersistence::put_trash(TrashEntry entry) {
  auto json = document_to_json(entry.doc);
  if (!json) return err(backend(std::move(json).error()));
  // bind_all numbers parameters by position, so this order has to follow the column list of the
  // INSERT: root is ?1 and grp is ?8. An empty SqlParam stands for an absent prev_edit or
  // doc_type.
  std::vector<SqlParam> params{
      blob_param(entry.root),
      std::move(json).value(),
      std::move(entry.luid),
      opt_blob_param(entry.prev_edit),
      entry.doc_type ? SqlParam(std::move(*entry.doc_type)) : SqlParam{},
      std::move(entry.deleted_by),
      entry.deleted_at,
      blob_param(entry.grp)};
  auto done = run_job<std::monostate>(connection_, runner_, [params = std::move(params)](Connection& db) {
    // Trashing a root that already has a row overwrites every other column, grp included, so the
    // document then belongs to the newer deletion group only.
    return execute(db,
                   "INSERT INTO _ds_trash (root, doc, luid, prev_edit, doc_type, deleted_by, "
                   "deleted_at, grp) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(root) DO "
                   "UPDATE SET doc = excluded.doc, luid = excluded.luid, prev_edit = "
                   "excluded.prev_edit, doc_type = excluded.doc_type, deleted_by = "
                   "excluded.deleted_by, deleted_at = excluded.deleted_at, grp = excluded.grp",
                   params);
  });
  // Trash rows are part of the walk in tree_members, so spans kept for tree_log_page must count as
  // stale after this. It is called on failure too, which costs no more than another read of the
  // spans.
  wrote();
  return done;
}

PersistenceResult<std::optional<TrashEntry>> SqlitePersistence::get_trash(const Hash& root) {
  // root is the primary key, so the list holds at most one entry.
  auto found = read_trash(connection_, runner_, fmt::format("{} WHERE root = ?1", kSelectTrash),
                          {blob_param(root)});
  if (!found) return err(std::move(found).error());
  // A root that is not in the trash is an empty optional, not an error.
  if (found->empty()) return std::optional<TrashEntry>{};
  return std::optional<TrashEntry>(std::move(found->front()));
}

PersistenceResult<std::vector<TrashEntry>> SqlitePersistence::trash_group(const Hash& group) {
  return read_trash(connection_, runner_, fmt::format("{} WHERE grp = ?1", kSelectTrash),
                    {blob_param(group)});
}

PersistenceResult<std::vector<TrashEntry>> SqlitePersistence::list_trash() {
  return read_trash(connection_, runner_, kSelectTrash, {});
}

// Finds trashed documents whose parent is one of the given hashes, direct children only;
// tree_members is the one that descends. The parent is looked up inside the JSON, since the table
// has no column for it.
PersistenceResult<std::vector<TrashEntry>> SqlitePersistence::trash_children_of(
    const std::vector<Hash>& parents) {
  constexpr std::size_t kParentsPerStatement = 500;
  std::vector<TrashEntry> out;
  // Keeps the bound parameters of one statement bounded: 1200 parents run as statements of 500,
  // 500 and 200. An empty list runs none and returns an empty result.
  for (std::size_t first = 0; first < parents.size(); first += kParentsPerStatement) {
    const std::size_t n = std::min(kParentsPerStatement, parents.size() - first);
    std::vector<SqlParam> params;
    std::string in;
    for (std::size_t i = 0; i < n; ++i) {
      params.emplace_back(parents[first + i].hex());  // a byte string is {"__buf": hex} in the JSON form
      in += fmt::format("{}?{}", i == 0 ? "" : ", ", params.size());
    }
    // The placeholders were numbered from params.size() after each insert, so three parents give
    // "?1, ?2, ?3", and the numbering starts over with each statement.
    auto found = read_trash(connection_, runner_,
                            fmt::format("{} WHERE json_extract(doc, '$.parent.__buf') IN ({})", kSelectTrash, in),
                            std::move(params));
    // A failure in a later statement discards the entries already gathered; callers get the whole
    // answer or an error.
    if (!found) return err(std::move(found).error());
    for (auto& entry : *found) out.push_back(std::move(entry));
  }
  return out;
}

// Collects the root and its descendants, live or trashed. Both tables feed the same recursion, so
// a live document under a trashed parent is still reached. UNION drops hashes already found, which
// also ends the walk if parents form a loop. The root is the seed and is returned even when
// neither table holds it. tree_log_page reads log spans for exactly these members.
PersistenceResult<std::vector<Hash>> SqlitePersistence::tree_members(const Hash& root) {
  auto raw = run_job<std::vector<Bytes>>(
      connection_, runner_, [params = std::vector<SqlParam>{blob_param(root)}](Connection& db) {
        // A byte string is {"__buf": lower-case hex} in the JSON form.
        return read_rows<Bytes>(
            db,
            "WITH RECURSIVE tree(hash) AS (SELECT ?1"
            " UNION SELECT d.hash FROM _ds_documents d JOIN tree t"
            "   ON json_extract(d.doc, '$.parent.__buf') = lower(hex(t.hash))"
            " UNION SELECT r.root FROM _ds_trash r JOIN tree t"
            "   ON json_extract(r.doc, '$.parent.__buf') = lower(hex(t.hash)))"
            " SELECT hash FROM tree",
            params, [](Statement& row) { return row.blob(0); });
      });
  if (!raw) return err(std::move(raw).error());
  std::vector<Hash> members;
  members.reserve(raw->size());
  for (const Bytes& blob : *raw) {
    auto h = hash_from_blob(blob);
    // One malformed hash fails the whole walk, so a caller never works on a tree with members left
    // out.
    if (!h) return err(backend(std::move(h).error()));
    members.push_back(*h);
  }
  return members;
}

PersistenceResult<std::monostate> SqlitePersistence::delete_trash(const Hash& root) {
  // Deleting a root that has no trash row succeeds and changes nothing.
  auto done = run_on_root(connection_, runner_, "DELETE FROM _ds_trash WHERE root = ?1", root);
  wrote();
  return done;
}

// Bans are not read by tree_members or the log spans, so banning and unbanning leave out the
// wrote() call that trash changes make. OR IGNORE lets a conflict with an existing row pass as
// success.
PersistenceResult<std::monostate> SqlitePersistence::ban_root(const Hash& root) {
  return run_on_root(connection_, runner_, "INSERT OR IGNORE INTO _ds_bans (root) VALUES (?1)",
                       root);
}

PersistenceResult<std::monostate> SqlitePersistence::unban_root(const Hash& root) {
  return run_on_root(connection_, runner_, "DELETE FROM _ds_bans WHERE root = ?1", root);
}

PersistenceResult<bool> SqlitePersistence::is_banned(const Hash& root) {
  return run_job<bool>(connection_, runner_,
                       [params = std::vector<SqlParam>{blob_param(root)}](Connection& db) -> DbResult<bool> {
                         auto stmt = Statement::prepare(db, "SELECT COUNT(*) FROM _ds_bans WHERE root = ?1");
                         if (!stmt) return err(std::move(stmt).error());
                         if (auto b = stmt->bind_all(params); !b) return err(std::move(b).error());
                         auto more = stmt->step();
                         if (!more) return err(std::move(more).error());
                         // COUNT(*) without GROUP BY yields one row even when nothing matches, so
                         // an unbanned root normally arrives as a count of 0 below, not through
                         // this branch.
                         if (!*more) return false;
                         auto count = stmt->integer(0);
                         if (!count) return err(std::move(count).error());
                         return *count > 0;
                       });
}

PersistenceResult<std::vector<Hash>> SqlitePersistence::list_bans() {
  return read_roots(connection_, runner_, "SELECT root FROM _ds_bans");
}

}  // namespace velk::document::sqlite
