// SqlitePersistence: the persistence interface over ds.db. Each call runs one
// statement as a job of the blocking runner, holding the connection's lock
// from prepare to the last row; JSON and CBOR work runs outside the lock.
#pragma once

#include <optional>
#include <mutex>
#include <memory>
#include <set>
#include <utility>
#include <string>

#include "velk/document/persistence.h"
#include "velk/document/sqlite/connection.h"

namespace velk::document::sqlite {

// Prefix of the job-failure text: "spawn_blocking: {runtime's description}".
inline constexpr const char* kJobFailurePrefix = "spawn_blocking";

class HeldSignatures;

class SqlitePersistence final : public PersistenceBackend {
 public:
  explicit SqlitePersistence(SharedConnection connection, BlockingRunner runner = run_inline);

  // BEGIN IMMEDIATE … COMMIT on ds.db, the connection held throughout.
  Result<std::monostate, StoreError> atomically(const AtomicBody& body) override;

  PersistenceResult<std::monostate> put_document(Hash hash, StoredDocument document) override;
  PersistenceResult<std::optional<StoredDocument>> get_document(const Hash& hash) override;
  PersistenceResult<std::monostate> append_log(LogEntry entry) override;
  PersistenceResult<std::monostate> replace_log_signatures(const Hash& hash,
                                                           std::vector<Signature> signatures) override;
  PersistenceResult<std::optional<std::int64_t>> log_version(const Hash& root) override;
  PersistenceResult<std::optional<LogEntry>> get_log_entry(const Hash& hash) override;
  PersistenceResult<std::vector<LogEntry>> log_for_root(const Hash& root) override;
  PersistenceResult<std::vector<LogEntry>> log_received_since(const Hash& root,
                                                              std::int64_t since) override;
  PersistenceResult<std::vector<LogEntry>> log_received_after(std::int64_t since) override;
  PersistenceResult<std::vector<LogEntry>> log_received_page(std::int64_t since,
                                                             std::size_t limit) override;
  PersistenceResult<std::vector<LogEntry>> log_received_page_of(const std::vector<Hash>& roots,
                                                                std::int64_t since,
                                                                const std::optional<std::string>& type,
                                                                std::size_t limit) override;
  PersistenceResult<std::vector<LogEntry>> log_after(const Hash& root, const std::optional<LogPlace>& after,
                                                     std::size_t limit) override;
  PersistenceResult<LogCount> count_log_after(const Hash& root, const std::optional<LogPlace>& after,
                                              std::size_t limit) override;
  // Read from the rows' leading columns: a large entry's body is not read.
  PersistenceResult<std::vector<LogPlace>> log_places_after(const Hash& root, const std::optional<LogPlace>& after,
                                                            std::size_t limit) override;
  PersistenceResult<std::monostate> delete_document(const Hash& hash) override;
  PersistenceResult<std::monostate> put_trash(TrashEntry entry) override;
  PersistenceResult<std::optional<TrashEntry>> get_trash(const Hash& root) override;
  PersistenceResult<std::vector<TrashEntry>> trash_group(const Hash& group) override;
  PersistenceResult<std::vector<TrashEntry>> list_trash() override;
  PersistenceResult<std::vector<TrashEntry>> trash_children_of(const std::vector<Hash>& parents) override;
  // One recursive query over the parent indexes of both tables.
  PersistenceResult<std::vector<Hash>> tree_members(const Hash& root) override;
  // From what each member of the tree spans of the log (kept until ds.db's
  // next write): only the members that can hold the page's entries are read.
  PersistenceResult<std::vector<LogEntry>> tree_log_page(const Hash& root, std::int64_t since,
                                                         const std::optional<std::string>& type,
                                                         std::size_t limit) override;
  PersistenceResult<std::monostate> delete_trash(const Hash& root) override;
  PersistenceResult<std::monostate> delete_log(const Hash& root) override;
  PersistenceResult<std::monostate> ban_root(const Hash& root) override;
  PersistenceResult<std::monostate> unban_root(const Hash& root) override;
  PersistenceResult<bool> is_banned(const Hash& root) override;
  PersistenceResult<std::vector<Hash>> list_bans() override;
  PersistenceResult<bool> record_refused(const Refusal& refusal) override;
  PersistenceResult<std::optional<Refusal>> refused_copy(const Hash& hash, const Hash& signatures) override;
  PersistenceResult<bool> is_refused(const Hash& hash) override;
  PersistenceResult<std::vector<Hash>> lift_refusals(const Hash& root) override;
  PersistenceResult<RefetchWanted> refetch_wanted() override;
  PersistenceResult<std::monostate> forget_refetch(std::int64_t through) override;
  bool remembered_refusal(const Hash& hash, const Hash& signatures) override;
  // From what the log's writes committed and its reads outside a
  // transaction found (held_signatures.h).
  std::optional<HeldCopy> held_copy(const Hash& hash, const std::optional<std::vector<Signature>>& signatures) override;
  PersistenceResult<ContactUsage> contact_usage(const Bytes& uid) override;
  PersistenceResult<std::monostate> add_contact_usage(const Bytes& uid, const ContactUsage& more) override;
  PersistenceResult<std::monostate> refund_contact_usage(const Bytes& uid, std::uint64_t bytes) override;
  // Pages in use (not on the free list) times the page size.
  PersistenceResult<std::uint64_t> bytes_in_use() override;
  PersistenceResult<std::vector<std::pair<Hash, StoredDocument>>> find_documents(
      const Filter& filter) override;
  PersistenceResult<std::vector<std::pair<Hash, StoredDocument>>> find_documents_paged(
      const Filter& filter, std::uint64_t limit, std::uint64_t offset) override;
  PersistenceResult<std::vector<std::pair<std::string, std::int64_t>>> count_by_type(
      const Hash& parent) override;
  PersistenceResult<std::monostate> mark_render_stale(const Hash& root) override;
  PersistenceResult<std::monostate> clear_render_stale(const Hash& root) override;
  PersistenceResult<std::vector<Hash>> render_stale_roots() override;
  PersistenceResult<std::monostate> mark_render_charged(const Hash& root, const Bytes& peer) override;
  PersistenceResult<std::vector<std::pair<Hash, Bytes>>> render_payers() override;
  PersistenceResult<std::monostate> set_render_credit(const Hash& root, const RenderCredit& credit) override;
  PersistenceResult<std::vector<std::pair<Hash, RenderCredit>>> render_credits() override;
  PersistenceResult<std::monostate> set_render_held(const Hash& root, const HeldRoom& held) override;
  PersistenceResult<std::vector<std::pair<Hash, HeldRoom>>> render_held() override;
  PersistenceResult<std::monostate> keep_state(const KeptState& state) override;
  PersistenceResult<std::optional<KeptState>> kept_state_before(const Hash& root, std::int64_t time) override;

  // Unencrypted copy of the database at `path`, under the connection's lock
  // from ATTACH to DETACH. Failure: "sqlite: {}" or the job-failure text.
  PersistenceResult<std::monostate> export_plaintext(const std::string& path);

  const SharedConnection& connection() const { return connection_; }

 private:
  SharedConnection connection_;
  BlockingRunner runner_;
  // The copies refused for good in _ds_refused (hash, digest of their
  // signatures), the newest read at the first look at the table and those
  // recorded since; never more than kRemembered (then it starts afresh).
  static constexpr std::size_t kRemembered = 4 * kRefusalsPerPeer;
  struct RememberedRefusals {
    std::mutex mutex;
    std::set<std::pair<Hash, Hash>> copies;
    bool read = false;
  };
  std::shared_ptr<RememberedRefusals> remembered_ = std::make_shared<RememberedRefusals>();
  void remember_refusals();
  std::shared_ptr<HeldSignatures> held_;
  // What the members of the trees pulled lately span of the log, as of the
  // count of writes to ds.db when read (tree_log.cpp).
  struct TreeSpans;
  std::shared_ptr<TreeSpans> tree_spans_;
  // Every write to documents, trash or log counts one: what was read of a
  // tree before it is read again.
  void wrote();
};

}  // namespace velk::document::sqlite
