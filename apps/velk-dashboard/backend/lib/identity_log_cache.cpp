#include "identity_log_cache.h"

#include "identity_read_log.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <utility>

#include "velk/document/store_ops/apply_envelope.h"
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
    auto found = std::find_if(recent_.begin(), recent_.end(), [&](const Kept& k) { return k.root == root && k.version == version; });
    if (found == recent_.end()) return nullptr;
    recent_.splice(recent_.begin(), recent_, found);
    return found->answer;
  }

  void keep(const document::Hash& root, std::int64_t version, std::shared_ptr<const RememberedIdentityLog> answer) {
    std::lock_guard lock(mutex_);
    if (std::any_of(recent_.begin(), recent_.end(), [&](const Kept& k) { return k.root == root && k.version == version; })) return;
    recent_.push_front(Kept{root, version, std::move(answer)});
    std::size_t of_root = 0;
    std::erase_if(recent_, [&](const Kept& k) { return k.root == root && ++of_root > kVersionsPerIdentity; });
    if (recent_.size() > kIdentities * kVersionsPerIdentity) recent_.pop_back();
  }

 private:
  struct Kept {
    document::Hash root;
    std::int64_t version;
    std::shared_ptr<const RememberedIdentityLog> answer;
  };
  std::mutex mutex_;
  std::list<Kept> recent_;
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
  if (!inert_in(*answer_, entry)) return nullptr;
  return std::shared_ptr<const RememberedIdentityLog>(
      new RememberedIdentityLog(answer_, std::make_shared<const Inert>(Inert{entry.hash, inert_}), last_));
}

std::shared_ptr<const document::RememberedLog> RememberedIdentityLog::with_last(
    const document::PlacedEntry& placed) const {
  if (!counts_as_last(*answer_, placed.entry)) return nullptr;
  return std::shared_ptr<const RememberedIdentityLog>(new RememberedIdentityLog(answer_, inert_, placed.entry.hash));
}

bool RememberedIdentityLog::counted_as_last(const document::Hash& hash) const { return last_ == hash; }

// An entry logged as changing nothing finds, as one the answer found
// unlisted does, none of its signers listed where it stands in any replay;
// an entry with_last vouches for lists and removes none, so they stay so.
bool RememberedIdentityLog::stays_passed_over(const document::Hash& hash) const {
  return answer_->unlisted.contains(hash) || changes_nothing(hash);
}

std::set<Bytes> RememberedIdentityLog::removed() const {
  std::set<Bytes> out;
  for (const auto& [id, key] : named()) {
    const auto fate = signers().find(id);
    if (fate == signers().end() || !fate->second.current) out.insert(id);
  }
  return out;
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

std::shared_ptr<const RememberedIdentityLog> answer_of(const document::LogWalk& log,
                                                       const document::EntryAllowed& allowed,
                                                       std::optional<std::int64_t> version) {
  if (version) {
    if (auto known = remembered_answer(log.root(), *version)) return known;
  }
  auto found = answer_log(log, allowed);
  if (!found) return nullptr;
  auto answer = std::make_shared<const RememberedIdentityLog>(std::make_shared<const Answer>(std::move(*found)));
  if (version) remember_answer(log.root(), *version, answer);
  return answer;
}

std::shared_ptr<const RememberedIdentityLog> answer_of(const std::vector<document::LogEntry>& merge_ordered,
                                                       const document::EntryAllowed& allowed,
                                                       std::optional<std::int64_t> version) {
  return answer_of(HeldLog(merge_ordered), allowed, version);
}

document::PersistenceResult<std::shared_ptr<const RememberedIdentityLog>> stored_answer(
    const document::DocumentStore& store, const document::Hash& root) {
  using Found = std::shared_ptr<const RememberedIdentityLog>;
  if (!store.persistence) return Found{};
  auto version = store.persistence->log_version(root);
  const std::optional<std::int64_t> known = version ? version.value() : std::nullopt;
  if (known) {
    if (auto answer = remembered_answer(root, *known)) return answer;
  }
  auto log = store.persistence->log_for_root(root);
  if (!log) return err(std::move(log).error());
  if (log->empty()) return Found{};
  // The log is read apart from its version: an entry stored between the
  // two reads is in it. Its answer is remembered under the version only
  // when that has not moved since, else a reader of the old version would
  // take the answer for a log it did not hold.
  const auto after = store.persistence->log_version(root);
  const bool settled = known && after && after.value() == known;
  std::sort(log->begin(), log->end(), document::merge_order_less);
  return answer_of(*log, document::entry_allowed(store), settled ? known : std::nullopt);
}

}  // namespace velk::dashboard::identity_rule
