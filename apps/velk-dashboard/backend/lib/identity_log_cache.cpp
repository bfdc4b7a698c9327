#include "identity_log_cache.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <utility>

#include "velk/dashboard/remembered_signers.h"
#include "velk/document/store_ops/entry_allowed.h"

namespace velk::dashboard::identity_rule {

namespace {

// The answers for the last two versions of each of the identities asked of
// last, the most recent first: a bound on both, since an answer grows with
// its log.
class RecentAnswers {
 public:
  static constexpr std::size_t kIdentities = 64;
  static constexpr std::size_t kVersionsPerIdentity = 2;

  std::shared_ptr<const RememberedIdentityLog> find(const document::Hash& root, std::int64_t version) {
    std::lock_guard lock(mutex_);
    auto identity = std::find_if(recent_.begin(), recent_.end(), [&](const Identity& i) { return i.root == root; });
    if (identity == recent_.end()) return nullptr;
    recent_.splice(recent_.begin(), recent_, identity);
    for (const auto& [seen, answer] : recent_.front().versions) {
      if (seen == version) return answer;
    }
    return nullptr;
  }

  void keep(const document::Hash& root, std::int64_t version, std::shared_ptr<const RememberedIdentityLog> answer) {
    std::lock_guard lock(mutex_);
    auto identity = std::find_if(recent_.begin(), recent_.end(), [&](const Identity& i) { return i.root == root; });
    if (identity == recent_.end()) {
      recent_.push_front(Identity{root, {}});
      if (recent_.size() > kIdentities) recent_.pop_back();
    } else {
      recent_.splice(recent_.begin(), recent_, identity);
    }
    auto& versions = recent_.front().versions;
    if (std::any_of(versions.begin(), versions.end(), [&](const auto& kept) { return kept.first == version; })) return;
    versions.emplace_front(version, std::move(answer));
    if (versions.size() > kVersionsPerIdentity) versions.pop_back();
  }

 private:
  struct Identity {
    document::Hash root;
    std::list<std::pair<std::int64_t, std::shared_ptr<const RememberedIdentityLog>>> versions;
  };
  std::mutex mutex_;
  std::list<Identity> recent_;
};

RecentAnswers& recent_answers() {
  static auto* recent = new RecentAnswers();  // never destroyed: threads may ask while the process exits
  return *recent;
}

}  // namespace

bool RememberedIdentityLog::changes_nothing(const document::Hash& hash) const {
  for (const Inert* inert = inert_.get(); inert != nullptr; inert = inert->before.get()) {
    if (inert->hash == hash) return true;
  }
  return false;
}

std::shared_ptr<const document::RememberedLog> RememberedIdentityLog::with_inert(const document::LogEntry& entry) const {
  if (!inert_in(answer_->replays, entry)) return nullptr;
  return std::shared_ptr<const RememberedIdentityLog>(
      new RememberedIdentityLog(answer_, std::make_shared<const Inert>(Inert{entry.hash, inert_})));
}

std::set<document::Hash> RememberedIdentityLog::passed_over() const {
  std::set<document::Hash> out = answer_->history.passed_over;
  for (const Inert* inert = inert_.get(); inert != nullptr; inert = inert->before.get()) out.insert(inert->hash);
  return out;
}

std::shared_ptr<const RememberedIdentityLog> remembered_answer(const document::Hash& root, std::int64_t version) {
  return recent_answers().find(root, version);
}

void remember_answer(const document::Hash& root, std::int64_t version,
                     std::shared_ptr<const RememberedIdentityLog> answer) {
  recent_answers().keep(root, version, std::move(answer));
}

std::shared_ptr<const RememberedIdentityLog> answer_of(const std::vector<document::LogEntry>& merge_ordered,
                                                       const document::EntryAllowed& allowed,
                                                       std::optional<std::int64_t> version) {
  const document::Hash& root = merge_ordered.front().hash;
  if (version) {
    if (auto known = remembered_answer(root, *version)) return known;
  }
  auto answer = std::make_shared<const RememberedIdentityLog>(std::make_shared<const Answer>(answer_log(merge_ordered, allowed)));
  if (version) remember_answer(root, *version, answer);
  return answer;
}

std::shared_ptr<const RememberedIdentityLog> stored_answer(const document::DocumentStore& store,
                                                           const document::Hash& root) {
  if (!store.persistence) return nullptr;
  auto version = store.persistence->log_version(root);
  const std::optional<std::int64_t> known = version ? version.value() : std::nullopt;
  if (known) {
    if (auto answer = remembered_answer(root, *known)) return answer;
  }
  const auto log = merge_ordered_log(*store.persistence, root);
  if (!log) return nullptr;
  return answer_of(*log, document::entry_allowed(store), known);
}

}  // namespace velk::dashboard::identity_rule
