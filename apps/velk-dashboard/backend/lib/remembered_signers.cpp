#include "velk/dashboard/remembered_signers.h"

#include <algorithm>
#include <cstdint>
#include <list>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "velk/document/hash.h"
#include "velk/document/store_ops/apply_envelope.h"

namespace velk::dashboard {

namespace {

// A digest of everything of a log that signers_from_log reads: each entry's
// hash, its bytes and the identities and signers its signatures name, in
// order. Every part goes in with its length, so no two logs run together.
document::Hash log_content_digest(const std::vector<document::LogEntry>& merge_ordered) {
  Bytes all;
  const auto number = [&all](std::uint64_t n) {
    for (int shift = 56; shift >= 0; shift -= 8) all.push_back(static_cast<std::uint8_t>(n >> shift));
  };
  const auto part = [&](std::span<const std::uint8_t> bytes) {
    number(bytes.size());
    all.insert(all.end(), bytes.begin(), bytes.end());
  };
  for (const document::LogEntry& entry : merge_ordered) {
    part(entry.hash.bytes());
    part(entry.cbor);
    all.push_back(entry.signatures ? 1 : 0);
    if (!entry.signatures) continue;
    number(entry.signatures->size());
    for (const document::Signature& signature : *entry.signatures) {
      part(signature.uid);
      all.push_back(signature.signer_id ? 1 : 0);
      if (signature.signer_id) part(*signature.signer_id);
    }
  }
  return document::sha256_digest(all);
}

// The answers for the last two logs seen of each of the identities asked of
// last, the most recent first. Two: while a device takes an entry, the
// signature check reads the log from before it and the store the log with
// it. A bound on both, since a log's answer grows with the log.
class RecentHistories {
 public:
  static constexpr std::size_t kIdentities = 64;
  static constexpr std::size_t kLogsPerIdentity = 2;

  std::shared_ptr<const SignersFromLog> find(const document::Hash& root, const document::Hash& digest) {
    std::lock_guard lock(mutex_);
    auto identity = std::find_if(recent_.begin(), recent_.end(), [&](const Identity& i) { return i.root == root; });
    if (identity == recent_.end()) return nullptr;
    recent_.splice(recent_.begin(), recent_, identity);
    for (const auto& [seen, history] : recent_.front().logs) {
      if (seen == digest) return history;
    }
    return nullptr;
  }

  void keep(const document::Hash& root, const document::Hash& digest, std::shared_ptr<const SignersFromLog> history) {
    std::lock_guard lock(mutex_);
    auto identity = std::find_if(recent_.begin(), recent_.end(), [&](const Identity& i) { return i.root == root; });
    if (identity == recent_.end()) {
      recent_.push_front(Identity{root, {}});
      if (recent_.size() > kIdentities) recent_.pop_back();
    } else {
      recent_.splice(recent_.begin(), recent_, identity);
    }
    auto& logs = recent_.front().logs;
    if (std::any_of(logs.begin(), logs.end(), [&](const auto& kept) { return kept.first == digest; })) return;
    logs.emplace_front(digest, std::move(history));
    if (logs.size() > kLogsPerIdentity) logs.pop_back();
  }

 private:
  struct Identity {
    document::Hash root;
    std::list<std::pair<document::Hash, std::shared_ptr<const SignersFromLog>>> logs;
  };
  std::mutex mutex_;
  std::list<Identity> recent_;
};

RecentHistories& recent_histories() {
  static auto* recent = new RecentHistories();  // never destroyed: threads may ask while the process exits
  return *recent;
}

}  // namespace

std::shared_ptr<const SignersFromLog> remembered_signers_from_log(const std::vector<document::LogEntry>& merge_ordered,
                                                                  const document::EntryAllowed& allowed) {
  if (merge_ordered.empty()) return std::make_shared<const SignersFromLog>(signers_from_log(merge_ordered, allowed));
  const document::Hash& root = merge_ordered.front().hash;  // the genesis
  const document::Hash digest = log_content_digest(merge_ordered);
  if (auto known = recent_histories().find(root, digest)) return known;
  // Replayed outside the lock: two threads asking at once may both replay,
  // and both get the same answer.
  auto history = std::make_shared<const SignersFromLog>(signers_from_log(merge_ordered, allowed));
  recent_histories().keep(root, digest, history);
  return history;
}

std::optional<std::vector<document::LogEntry>> merge_ordered_log(document::PersistenceBackend& db,
                                                                 const document::Hash& root) {
  auto log = db.log_for_root(root);
  if (!log || log.value().empty()) return std::nullopt;
  std::sort(log.value().begin(), log.value().end(), document::merge_order_less);
  return std::move(log).value();
}

}  // namespace velk::dashboard
