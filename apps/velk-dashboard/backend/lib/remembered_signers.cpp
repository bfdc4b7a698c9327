#include "velk/dashboard/remembered_signers.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <span>
#include <utility>

#include "velk/document/hash.h"
#include "velk/document/store_ops/apply_envelope.h"

namespace velk::dashboard {

namespace {

// A digest of everything of a log that signers_from_log reads: each entry's
// hash, its bytes and the identities and signers its signatures name, in
// order. Every part goes in with its length, so no two logs run together.
document::Hash log_content_digest(const std::vector<document::LogEntry>& merge_ordered) {
  Bytes all;
  const auto part = [&all](std::span<const std::uint8_t> bytes) {
    for (int shift = 56; shift >= 0; shift -= 8) all.push_back(static_cast<std::uint8_t>(bytes.size() >> shift));
    all.insert(all.end(), bytes.begin(), bytes.end());
  };
  for (const document::LogEntry& entry : merge_ordered) {
    part(entry.hash.bytes());
    part(entry.cbor);
    const std::size_t signatures = entry.signatures ? entry.signatures->size() : 0;
    all.push_back(entry.signatures ? 1 : 0);
    part(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&signatures), sizeof signatures));
    for (std::size_t i = 0; i < signatures; ++i) {
      const document::Signature& signature = (*entry.signatures)[i];
      part(signature.uid);
      all.push_back(signature.signer_id ? 1 : 0);
      if (signature.signer_id) part(*signature.signer_id);
    }
  }
  return document::sha256_digest(all);
}

// The answers for the logs seen last, the most recent first.
class RecentHistories {
 public:
  static constexpr std::size_t kKept = 128;

  std::shared_ptr<const SignersFromLog> find(const document::Hash& digest) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(recent_.begin(), recent_.end(), [&](const auto& kept) { return kept.first == digest; });
    if (it == recent_.end()) return nullptr;
    recent_.splice(recent_.begin(), recent_, it);
    return recent_.front().second;
  }

  void keep(const document::Hash& digest, std::shared_ptr<const SignersFromLog> history) {
    std::lock_guard lock(mutex_);
    if (std::any_of(recent_.begin(), recent_.end(), [&](const auto& kept) { return kept.first == digest; })) return;
    recent_.emplace_front(digest, std::move(history));
    if (recent_.size() > kKept) recent_.pop_back();
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<document::Hash, std::shared_ptr<const SignersFromLog>>> recent_;
};

RecentHistories& recent_histories() {
  static auto* recent = new RecentHistories();  // never destroyed: threads may ask while the process exits
  return *recent;
}

}  // namespace

std::shared_ptr<const SignersFromLog> remembered_signers_from_log(const std::vector<document::LogEntry>& merge_ordered) {
  const document::Hash digest = log_content_digest(merge_ordered);
  if (auto known = recent_histories().find(digest)) return known;
  // Replayed outside the lock: two threads asking at once may both replay,
  // and both get the same answer.
  auto history = std::make_shared<const SignersFromLog>(signers_from_log(merge_ordered));
  recent_histories().keep(digest, history);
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
