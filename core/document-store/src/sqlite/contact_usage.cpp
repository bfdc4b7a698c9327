// Rows of _ds_contact_usage: what each identity's entries taken from peers
// hold, for the store's bound on one contact.
#include <cstdint>
#include <utility>
#include <vector>

#include "job.h"
#include "velk/document/sqlite/sqlite_persistence.h"

namespace velk::document::sqlite {

PersistenceResult<ContactUsage> SqlitePersistence::contact_usage(const Bytes& uid) {
  return run_job<ContactUsage>(connection_, runner_,
                               [params = std::vector<SqlParam>{uid}](Connection& db) -> DbResult<ContactUsage> {
                                 auto stmt = Statement::prepare(
                                     db, "SELECT documents, bytes FROM _ds_contact_usage WHERE uid = ?1");
                                 if (!stmt) return err(std::move(stmt).error());
                                 if (auto b = stmt->bind_all(params); !b) return err(std::move(b).error());
                                 auto row = stmt->step();
                                 if (!row) return err(std::move(row).error());
                                 if (!*row) return ContactUsage{};
                                 auto documents = stmt->integer(0);
                                 if (!documents) return err(std::move(documents).error());
                                 auto bytes = stmt->integer(1);
                                 if (!bytes) return err(std::move(bytes).error());
                                 return ContactUsage{static_cast<std::uint64_t>(*documents),
                                                     static_cast<std::uint64_t>(*bytes)};
                               });
}

PersistenceResult<std::monostate> SqlitePersistence::add_contact_usage(const Bytes& uid, const ContactUsage& more) {
  std::vector<SqlParam> params{uid, static_cast<std::int64_t>(more.documents), static_cast<std::int64_t>(more.bytes)};
  return run_job<std::monostate>(connection_, runner_, [params = std::move(params)](Connection& db) {
    return execute(db,
                   "INSERT INTO _ds_contact_usage (uid, documents, bytes) VALUES (?1, ?2, ?3) "
                   "ON CONFLICT(uid) DO UPDATE SET documents = documents + ?2, bytes = bytes + ?3",
                   params);
  });
}

}  // namespace velk::document::sqlite
