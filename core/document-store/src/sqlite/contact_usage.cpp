// Rows of _ds_contact_usage: what the entries each peer sent cost this
// device, for the store's bound on one peer; and the bytes in use that
// measure it.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "job.h"
#include "velk/document/sqlite/sqlite_persistence.h"

namespace velk::document::sqlite {

// Reads the totals kept for one peer. Each stage hands its error on, so a failed prepare, bind,
// step or column read is never mistaken for a peer that cost nothing.
PersistenceResult<ContactUsage> SqlitePersistence::contact_usage(const Bytes& uid) {
  return run_job<ContactUsage>(connection_, runner_,
                               [params = std::vector<SqlParam>{uid}](Connection& db) -> DbResult<ContactUsage> {
                                 auto stmt = Statement::prepare(
                                     db, "SELECT documents, bytes FROM _ds_contact_usage WHERE uid = ?1");
                                 if (!stmt) return err(std::move(stmt).error());
                                 if (auto b = stmt->bind_all(params); !b) return err(std::move(b).error());
                                 auto row = stmt->step();
                                 if (!row) return err(std::move(row).error());
                                 // No row is a normal answer, not an error: nothing has been
                                 // recorded for this peer yet.
                                 if (!*row) return ContactUsage{};
                                 auto documents = stmt->integer(0);
                                 if (!documents) return err(std::move(documents).error());
                                 auto bytes = stmt->integer(1);
                                 if (!bytes) return err(std::move(bytes).error());
                                 return ContactUsage{static_cast<std::uint64_t>(*documents),
                                                     static_cast<std::uint64_t>(*bytes)};
                               });
}

// Adds to the running totals in one statement, so no read has to come first. The first call for a
// uid inserts the row; later ones add to it: 3 documents and 500 bytes plus {1, 200} gives 4 and
// 700.
PersistenceResult<std::monostate> SqlitePersistence::add_contact_usage(const Bytes& uid, const ContactUsage& more) {
  std::vector<SqlParam> params{uid, static_cast<std::int64_t>(more.documents), static_cast<std::int64_t>(more.bytes)};
  return run_job<std::monostate>(connection_, runner_, [params = std::move(params)](Connection& db) {
    return execute(db,
                   "INSERT INTO _ds_contact_usage (uid, documents, bytes) VALUES (?1, ?2, ?3) "
                   "ON CONFLICT(uid) DO UPDATE SET documents = documents + ?2, bytes = bytes + ?3",
                   params);
  });
}

// Lowers the bytes and leaves the document count as it was. The result stops at zero: refunding
// 150 from 100 stores 0, not -50, which contact_usage would cast to a huge unsigned number. A uid
// without a row matches nothing, and none is made.
PersistenceResult<std::monostate> SqlitePersistence::refund_contact_usage(const Bytes& uid, std::uint64_t bytes) {
  std::vector<SqlParam> params{uid, static_cast<std::int64_t>(bytes)};
  return run_job<std::monostate>(connection_, runner_, [params = std::move(params)](Connection& db) {
    return execute(db, "UPDATE _ds_contact_usage SET bytes = MAX(0, bytes - ?2) WHERE uid = ?1", params);
  });
}

// Counts pages holding data, not the file's size, because pages freed by deletes stay in the file
// for reuse. With 100 pages, 20 of them free, of 4096 bytes each, the answer is 80 * 4096 =
// 327680.
PersistenceResult<std::uint64_t> SqlitePersistence::bytes_in_use() {
  return run_job<std::uint64_t>(connection_, runner_, [](Connection& db) -> DbResult<std::uint64_t> {
    auto in_use = read_rows<std::int64_t>(db,
                                          "SELECT ((SELECT page_count FROM pragma_page_count()) - "
                                          "(SELECT freelist_count FROM pragma_freelist_count())) * "
                                          "(SELECT page_size FROM pragma_page_size())",
                                          {}, [](Statement& row) { return row.integer(0); });
    if (!in_use) return err(std::move(in_use).error());
    // The SELECT has no FROM of its own, so it gives exactly one row and at(0) exists.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, in_use->at(0)));
  });
}

}  // namespace velk::document::sqlite
