// In-memory persistence, signer and render handler for the store operation
// tests. The persistence records every call by name and can fail a named one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "velk/document/editing/filter.h"
#include "velk/document/hooks.h"
#include "velk/document/persistence.h"

namespace velk::document::testing {

class FakePersistence : public PersistenceBackend {
 public:
  std::map<Hash, StoredDocument> docs;
  std::vector<LogEntry> log;  // append order
  std::map<Hash, TrashEntry> trash;
  std::set<Hash> bans;
  std::vector<Refusal> refused;  // in the order recorded
  // An entry lifted, with the peer to fetch it from again, or a peer's mark
  // that there were more.
  struct RefetchRow {
    std::int64_t seq = 0;
    std::optional<Hash> hash;
    Bytes peer;
  };
  std::vector<RefetchRow> refetch;
  std::map<Bytes, ContactUsage> usage;
  std::vector<std::string> calls;
  std::string fail_on;  // the call named here fails with "boom"

  PersistenceResult<std::monostate> put_document(Hash hash, StoredDocument document) override;
  PersistenceResult<std::optional<StoredDocument>> get_document(const Hash& hash) override;
  PersistenceResult<std::monostate> append_log(LogEntry entry) override;
  PersistenceResult<std::optional<LogEntry>> get_log_entry(const Hash& hash) override;
  PersistenceResult<std::vector<LogEntry>> log_for_root(const Hash& root) override;
  PersistenceResult<std::vector<LogEntry>> log_received_since(const Hash& root,
                                                              std::int64_t since) override;
  PersistenceResult<std::vector<LogEntry>> log_received_after(std::int64_t since) override;
  PersistenceResult<std::monostate> delete_document(const Hash& hash) override;
  PersistenceResult<std::monostate> put_trash(TrashEntry entry) override;
  PersistenceResult<std::optional<TrashEntry>> get_trash(const Hash& root) override;
  PersistenceResult<std::vector<TrashEntry>> trash_group(const Hash& group) override;
  PersistenceResult<std::vector<TrashEntry>> list_trash() override;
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
  PersistenceResult<ContactUsage> contact_usage(const Bytes& uid) override;
  PersistenceResult<std::monostate> add_contact_usage(const Bytes& uid, const ContactUsage& more) override;
  PersistenceResult<std::vector<std::pair<Hash, StoredDocument>>> find_documents(
      const Filter& filter) override;
  PersistenceResult<std::vector<std::pair<Hash, StoredDocument>>> find_documents_paged(
      const Filter& filter, std::uint64_t limit, std::uint64_t offset) override;
  PersistenceResult<std::vector<std::pair<std::string, std::int64_t>>> count_by_type(
      const Hash& parent) override;

  // Test hook run at the start of every call (outside the fake's lock).
  std::function<void(const std::string&)> on_call;

 private:
  bool enter(const std::string& name);
  void record_refetch(const std::vector<std::pair<Hash, Bytes>>& lifted);
  std::int64_t refetch_seq_ = 0;
  std::mutex lock_;
};

class FakeSigner : public DocumentSigner {
 public:
  std::string fail;  // non-empty: sign fails with it
  std::optional<Bytes> as_uid;  // set: signs as this identity, whoever writes
  std::vector<Hash> signed_hashes;
  Result<Signature, std::string> sign(std::span<const std::uint8_t> uid, const Hash& hash,
                                      std::span<const std::uint8_t> claim) override;
};

class FakeRenderer : public RenderHandler {
 public:
  std::vector<std::vector<RenderOp>> batches;  // every list handed over, in order
  std::string fail;  // non-empty: every list fails with it
  // "render" or "batch of {n}" in the order called.
  std::vector<std::string> calls;
  Status render(const std::vector<RenderOp>& ops) override;
  std::vector<Status> render_batch(const std::vector<std::vector<RenderOp>>& lists) override;
};

class FakeVerifier : public SignatureVerifier {
 public:
  std::map<Bytes, VerifyOutcome> by_uid;  // default Valid
  std::map<Bytes, VerifyOutcome> by_signer;  // by signerId, before by_uid
  std::vector<Bytes> asked;
  std::vector<std::size_t> calls;  // the number of checks in each verify_all
  // Guards `asked` and `calls`: a store checks signatures from every thread
  // that pulls.
  std::mutex mutex;
  VerifyOutcome verify(std::span<const std::uint8_t> uid, const Hash& hash, const Signature& entry,
                       std::span<const std::uint8_t> claim,
                       std::span<const std::uint8_t> data) override;
  std::vector<VerifyOutcome> verify_all(std::span<const VerifyRequest> requests) override;
};

Hash hash_of(std::uint8_t fill);

}  // namespace velk::document::testing
