// A persistence that forwards to another and counts what the sync server
// reads through it: log rows handed out, documents (live or trashed) handed
// out, and whole-trash listings. A test may hold its tree reads back.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "velk/document/persistence.h"

namespace velk::sdk::testing {

// Decorates the backend given to it: each override hands its arguments to the same method of the
// inner backend and returns that answer unchanged, so code under test behaves as it would without
// the wrapper. The bulk log reads pass through counted(), optional lookups of a document or trash
// entry through found(), and most lists of them through listed(). The counters only grow here; a
// test that measures one step compares values before and after, or stores zero itself.
class CountingPersistence final : public document::PersistenceBackend {
 public:
  // The inner backend must not be null, since every method dereferences it without a check.
  explicit CountingPersistence(std::shared_ptr<document::PersistenceBackend> inner) : inner_(std::move(inner)) {}

  // Atomic because reads may come from several threads at once; each counter is exact by itself,
  // but the three are not updated together as one snapshot.
  std::atomic<std::size_t> log_rows{0};
  std::atomic<std::size_t> documents{0};
  std::atomic<std::size_t> trash_listings{0};
  // Called before each read of a tree's log page, on the reading thread.
  std::function<void(const document::Hash& root)> before_tree_read;

  using Hash = document::Hash;
  template <typename T>
  using R = document::PersistenceResult<T>;
  using Log = std::vector<document::LogEntry>;

  // The body goes to the inner backend as it is; nothing is counted for the call itself.
  Result<std::monostate, document::StoreError> atomically(const AtomicBody& body) override {
    return inner_->atomically(body);
  }
  R<std::monostate> put_document(Hash hash, document::StoredDocument d) override {
    return inner_->put_document(hash, std::move(d));
  }
  R<std::optional<document::StoredDocument>> get_document(const Hash& hash) override {
    return found(inner_->get_document(hash));
  }
  R<std::monostate> append_log(document::LogEntry entry) override { return inner_->append_log(std::move(entry)); }
  // A lookup of one entry by hash leaves log_rows alone, so that counter reflects only the reads
  // that return lists of rows.
  R<std::optional<document::LogEntry>> get_log_entry(const Hash& hash) override {
    return inner_->get_log_entry(hash);
  }
  // Counts the whole log of the root, but does not call before_tree_read; only tree_log_page does.
  R<Log> log_for_root(const Hash& root) override { return counted(inner_->log_for_root(root)); }
  R<Log> log_received_since(const Hash& root, std::int64_t since) override {
    return counted(inner_->log_received_since(root, since));
  }
  R<Log> log_received_after(std::int64_t since) override { return counted(inner_->log_received_after(since)); }
  R<Log> log_received_page(std::int64_t since, std::size_t limit) override {
    return counted(inner_->log_received_page(since, limit));
  }
  R<Log> log_received_page_of(const std::vector<Hash>& roots, std::int64_t since,
                              const std::optional<std::string>& type, std::size_t limit) override {
    return counted(inner_->log_received_page_of(roots, since, type, limit));
  }
  R<std::monostate> delete_document(const Hash& hash) override { return inner_->delete_document(hash); }
  R<std::monostate> put_trash(document::TrashEntry entry) override { return inner_->put_trash(std::move(entry)); }
  R<std::optional<document::TrashEntry>> get_trash(const Hash& root) override { return found(inner_->get_trash(root)); }
  // Passed through uncounted, unlike list_trash and trash_children_of, so these entries do not
  // show up in documents.
  R<std::vector<document::TrashEntry>> trash_group(const Hash& group) override { return inner_->trash_group(group); }
  R<std::vector<document::TrashEntry>> list_trash() override {
    // Raised before the inner call, so a listing that fails still counts as a listing while adding
    // nothing to documents. A successful one with 3 entries adds 1 here and 3 there.
    ++trash_listings;
    return listed(inner_->list_trash());
  }
  R<std::vector<document::TrashEntry>> trash_children_of(const std::vector<Hash>& parents) override {
    return listed(inner_->trash_children_of(parents));
  }
  R<std::vector<Hash>> tree_members(const Hash& root) override { return inner_->tree_members(root); }
  R<Log> tree_log_page(const Hash& root, std::int64_t since, const std::optional<std::string>& type,
                       std::size_t limit) override {
    // Runs before the inner read starts, so a callback that blocks holds the page back with no
    // lock of this class held. An empty std::function would throw when called, hence the test. The
    // member is not synchronized: set it before other threads read.
    if (before_tree_read) before_tree_read(root);
    return counted(inner_->tree_log_page(root, since, type, limit));
  }
  R<std::monostate> delete_trash(const Hash& root) override { return inner_->delete_trash(root); }
  R<std::monostate> delete_log(const Hash& root) override { return inner_->delete_log(root); }
  R<std::monostate> ban_root(const Hash& root) override { return inner_->ban_root(root); }
  R<std::monostate> unban_root(const Hash& root) override { return inner_->unban_root(root); }
  R<bool> is_banned(const Hash& root) override { return inner_->is_banned(root); }
  R<std::vector<Hash>> list_bans() override { return inner_->list_bans(); }
  R<bool> record_refused(const document::Refusal& refusal) override { return inner_->record_refused(refusal); }
  R<std::optional<document::Refusal>> refused_copy(const Hash& hash, const Hash& signatures) override {
    return inner_->refused_copy(hash, signatures);
  }
  R<bool> is_refused(const Hash& hash) override { return inner_->is_refused(hash); }
  R<document::ContactUsage> contact_usage(const Bytes& uid) override { return inner_->contact_usage(uid); }
  R<std::monostate> add_contact_usage(const Bytes& uid, const document::ContactUsage& more) override {
    return inner_->add_contact_usage(uid, more);
  }
  bool remembered_refusal(const Hash& hash, const Hash& signatures) override {
    return inner_->remembered_refusal(hash, signatures);
  }
  // Returns a plain optional rather than a result, and a copy found this way is not added to
  // documents.
  std::optional<document::HeldCopy> held_copy(const Hash& hash,
                                              const std::optional<std::vector<document::Signature>>& signatures) override {
    return inner_->held_copy(hash, signatures);
  }
  R<std::vector<Hash>> lift_refusals(const Hash& root) override { return inner_->lift_refusals(root); }
  R<document::RefetchWanted> refetch_wanted() override { return inner_->refetch_wanted(); }
  R<std::monostate> forget_refetch(std::int64_t through) override { return inner_->forget_refetch(through); }
  R<std::vector<std::pair<Hash, document::StoredDocument>>> find_documents(const document::Filter& filter) override {
    return listed(inner_->find_documents(filter));
  }
  // Counts the rows that come back, not the matches: with a limit of 10 and 4 rows returned,
  // documents grows by 4.
  R<std::vector<std::pair<Hash, document::StoredDocument>>> find_documents_paged(const document::Filter& filter,
                                                                                 std::uint64_t limit,
                                                                                 std::uint64_t offset) override {
    return listed(inner_->find_documents_paged(filter, limit, offset));
  }
  R<std::vector<std::pair<std::string, std::int64_t>>> count_by_type(const Hash& parent) override {
    return inner_->count_by_type(parent);
  }
  R<std::monostate> mark_render_stale(const Hash& root) override { return inner_->mark_render_stale(root); }
  R<std::monostate> clear_render_stale(const Hash& root) override { return inner_->clear_render_stale(root); }
  R<std::vector<Hash>> render_stale_roots() override { return inner_->render_stale_roots(); }

 private:
  // Adds the number of rows actually returned, so a page with limit 50 that finds 12 adds 12. A
  // failed read adds nothing and its error is passed on.
  R<Log> counted(R<Log> rows) {
    if (rows) log_rows += rows->size();
    return rows;
  }
  // Two levels are checked: the read must have succeeded, and it must have found something. A
  // missing row is a success holding an empty optional, and does not count.
  template <typename T>
  R<std::optional<T>> found(R<std::optional<T>> row) {
    if (row && row->has_value()) ++documents;
    return row;
  }
  // The list form of found(): every element counts as one document, and an empty or failed list
  // adds none.
  template <typename T>
  R<std::vector<T>> listed(R<std::vector<T>> rows) {
    if (rows) documents += rows->size();
    return rows;
  }
  // Shared, so a test can keep its own pointer to the inner backend and read through that without
  // moving the counters.
  std::shared_ptr<document::PersistenceBackend> inner_;
};

}  // namespace velk::sdk::testing
