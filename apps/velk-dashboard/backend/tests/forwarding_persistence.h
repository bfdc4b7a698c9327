// A persistence that forwards everything to another: test doubles derive
// from it and override only what they watch or break.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velk/document/persistence.h"

namespace velk::dashboard::testing {

// Each override hands its arguments to the same method of inner_ and returns the result as it is,
// errors included. A derived class's override is reached by calls made on the wrapper, not by
// calls inner_ makes on itself. If the base gains a virtual method with a default body, the
// wrapper runs that default instead of inner_'s version until a forward is added here.
class ForwardingPersistence : public document::PersistenceBackend {
 public:
  // inner must not be null: the forwards dereference it without a check.
  explicit ForwardingPersistence(std::shared_ptr<document::PersistenceBackend> inner) : inner_(std::move(inner)) {}

  using Bytes = document::Bytes;
  using Hash = document::Hash;
  // These aliases are public and inherited, so a double can spell its overrides the same way, as
  // FlakyWholeLogs does with R<Log>.
  template <typename T>
  using R = document::PersistenceResult<T>;
  using Log = std::vector<document::LogEntry>;

  // inner_ receives the body unchanged and runs it under its own rules. Calls the body makes on
  // this wrapper still pass through a double's overrides; calls it makes on inner_ directly do
  // not. The error type is StoreError here, not the one R carries.
  Result<std::monostate, document::StoreError> atomically(const AtomicBody& body) override {
    return inner_->atomically(body);
  }
  // The document is taken by value and moved on, so forwarding adds no further copy. A double that
  // wants to inspect it must do so before forwarding; the same goes for the other by-value
  // arguments that are moved below.
  R<std::monostate> put_document(Hash hash, document::StoredDocument d) override {
    return inner_->put_document(hash, std::move(d));
  }
  // There are two layers in the result: R carries a failed read, the optional inside it a read
  // that succeeded but has no value. A double that imitates a fault has to return err, not an
  // empty optional.
  R<std::optional<document::StoredDocument>> get_document(const Hash& hash) override {
    return inner_->get_document(hash);
  }
  R<std::monostate> append_log(document::LogEntry entry) override { return inner_->append_log(std::move(entry)); }
  R<std::optional<document::LogEntry>> get_log_entry(const Hash& hash) override {
    return inner_->get_log_entry(hash);
  }
  R<std::monostate> replace_log_signatures(const Hash& hash, std::vector<document::Signature> signatures) override {
    return inner_->replace_log_signatures(hash, std::move(signatures));
  }
  // The partial reads below are forwarded on their own and not built on this one, so a double that
  // fails only this call leaves them working.
  R<Log> log_for_root(const Hash& root) override {
    return inner_->log_for_root(root);
  }
  R<std::optional<std::int64_t>> log_version(const Hash& root) override { return inner_->log_version(root); }
  R<Log> log_received_since(const Hash& root, std::int64_t since) override {
    return inner_->log_received_since(root, since);
  }
  R<Log> log_received_after(std::int64_t since) override { return inner_->log_received_after(since); }
  // since and limit pass through untouched, so a caller walking the log gets the page boundaries
  // inner_ sets.
  R<Log> log_received_page(std::int64_t since, std::size_t limit) override {
    return inner_->log_received_page(since, limit);
  }
  R<Log> log_received_page_of(const std::vector<Hash>& roots, std::int64_t since,
                              const std::optional<std::string>& type, std::size_t limit) override {
    return inner_->log_received_page_of(roots, since, type, limit);
  }
  R<Log> log_after(const Hash& root, const std::optional<document::LogPlace>& after, std::size_t limit) override {
    return inner_->log_after(root, after, limit);
  }
  // Forwarded apart from log_after: a double that hides entries there must adjust this count too
  // if the two are to agree.
  R<LogCount> count_log_after(const Hash& root, const std::optional<document::LogPlace>& after,
                              std::size_t limit) override {
    return inner_->count_log_after(root, after, limit);
  }
  // Nothing here ties this call to the trash and log calls that follow; grouping several of them
  // is left to atomically.
  R<std::monostate> delete_document(const Hash& hash) override { return inner_->delete_document(hash); }
  R<std::monostate> put_trash(document::TrashEntry entry) override { return inner_->put_trash(std::move(entry)); }
  R<std::optional<document::TrashEntry>> get_trash(const Hash& root) override { return inner_->get_trash(root); }
  R<std::vector<document::TrashEntry>> trash_group(const Hash& group) override { return inner_->trash_group(group); }
  R<std::vector<document::TrashEntry>> list_trash() override { return inner_->list_trash(); }
  R<std::vector<document::TrashEntry>> trash_children_of(const std::vector<Hash>& parents) override {
    return inner_->trash_children_of(parents);
  }
  R<std::vector<Hash>> tree_members(const Hash& root) override { return inner_->tree_members(root); }
  R<Log> tree_log_page(const Hash& root, std::int64_t since, const std::optional<std::string>& type,
                       std::size_t limit) override {
    return inner_->tree_log_page(root, since, type, limit);
  }
  R<std::monostate> delete_trash(const Hash& root) override { return inner_->delete_trash(root); }
  R<std::monostate> delete_log(const Hash& root) override { return inner_->delete_log(root); }
  R<std::monostate> ban_root(const Hash& root) override { return inner_->ban_root(root); }
  R<std::monostate> unban_root(const Hash& root) override { return inner_->unban_root(root); }
  R<bool> is_banned(const Hash& root) override { return inner_->is_banned(root); }
  R<std::vector<Hash>> list_bans() override { return inner_->list_bans(); }
  R<bool> record_refused(const document::Refusal& refusal) override { return inner_->record_refused(refusal); }
  // Both parameters are of type Hash, so swapping them would still compile; the document's hash
  // goes first and the signatures' hash second.
  R<std::optional<document::Refusal>> refused_copy(const Hash& hash, const Hash& signatures) override {
    return inner_->refused_copy(hash, signatures);
  }
  R<bool> is_refused(const Hash& hash) override { return inner_->is_refused(hash); }
  R<document::ContactUsage> contact_usage(const Bytes& uid) override { return inner_->contact_usage(uid); }
  R<std::monostate> add_contact_usage(const Bytes& uid, const document::ContactUsage& more) override {
    return inner_->add_contact_usage(uid, more);
  }
  R<std::monostate> refund_contact_usage(const Bytes& uid, std::uint64_t bytes) override {
    return inner_->refund_contact_usage(uid, bytes);
  }
  R<std::uint64_t> bytes_in_use() override { return inner_->bytes_in_use(); }
  // Returns a plain bool rather than an R, so unlike refused_copy it has no way to report a failed
  // read.
  bool remembered_refusal(const Hash& hash, const Hash& signatures) override {
    return inner_->remembered_refusal(hash, signatures);
  }
  R<std::vector<Hash>> lift_refusals(const Hash& root) override { return inner_->lift_refusals(root); }
  R<document::RefetchWanted> refetch_wanted() override { return inner_->refetch_wanted(); }
  R<std::monostate> forget_refetch(std::int64_t through) override { return inner_->forget_refetch(through); }
  R<std::vector<std::pair<Hash, document::StoredDocument>>> find_documents(const document::Filter& filter) override {
    return inner_->find_documents(filter);
  }
  // limit comes before offset and both are std::uint64_t, so a swap would compile unnoticed: a
  // call with limit 20 and offset 40 must reach inner_ as 20, 40.
  R<std::vector<std::pair<Hash, document::StoredDocument>>> find_documents_paged(const document::Filter& filter,
                                                                                 std::uint64_t limit,
                                                                                 std::uint64_t offset) override {
    return inner_->find_documents_paged(filter, limit, offset);
  }
  R<std::vector<std::pair<std::string, std::int64_t>>> count_by_type(const Hash& parent) override {
    return inner_->count_by_type(parent);
  }
  // The wrapper keeps no render bookkeeping of its own. A double that swallows this call leaves
  // render_stale_roots answering from what inner_ was told.
  R<std::monostate> mark_render_stale(const Hash& root) override { return inner_->mark_render_stale(root); }
  R<std::monostate> clear_render_stale(const Hash& root) override { return inner_->clear_render_stale(root); }
  R<std::vector<Hash>> render_stale_roots() override { return inner_->render_stale_roots(); }
  R<std::monostate> mark_render_charged(const Hash& root, const Bytes& peer) override {
    return inner_->mark_render_charged(root, peer);
  }
  R<std::vector<std::pair<Hash, Bytes>>> render_payers() override { return inner_->render_payers(); }
  R<std::monostate> set_render_credit(const Hash& root, const document::RenderCredit& credit) override {
    return inner_->set_render_credit(root, credit);
  }
  R<std::vector<std::pair<Hash, document::RenderCredit>>> render_credits() override {
    return inner_->render_credits();
  }
  R<std::monostate> set_render_held(const Hash& root, const document::HeldRoom& held) override {
    return inner_->set_render_held(root, held);
  }
  R<std::vector<std::pair<Hash, document::HeldRoom>>> render_held() override { return inner_->render_held(); }
  R<std::monostate> keep_state(const document::KeptState& state) override { return inner_->keep_state(state); }
  // Whether a state kept exactly at time counts as before it is decided by inner_; the value is
  // passed on unadjusted.
  R<std::optional<document::KeptState>> kept_state_before(const Hash& root, std::int64_t time) override {
    return inner_->kept_state_before(root, time);
  }

 protected:
  // Protected so that a double can do its own check and then forward, as FlakyWholeLogs does.
  // Ownership is shared: a test may keep its own pointer to the same backend, and the backend
  // lives at least as long as the wrapper holds it.
  std::shared_ptr<document::PersistenceBackend> inner_;
};

}  // namespace velk::dashboard::testing
