#include "velk/dashboard/removal_notice.h"

#include "velk/document/hex.h"

namespace velk::dashboard {

bool RemovalNotice::keep(const std::string& uid, const std::string& signer, const std::set<document::Hash>& removal,
                         const std::set<std::string>& hosts) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  const Key key{uid, signer};
  if (hosts.empty() || removal.empty()) {
    pending_.erase(key);
    return false;
  }
  auto [it, inserted] = pending_.try_emplace(key, Pending{removal, hosts, now, std::nullopt});
  Pending& pending = it->second;
  pending.hosts = hosts;
  if (inserted) push_after_(kWindow);
  const bool keep = pending.sent_at ? now < *pending.sent_at + kGrace : now < pending.since + kWindow;
  if (!keep) pending_.erase(it);
  return keep;
}

void RemovalNotice::served(const sdk::PeerAddress& peer, std::span<const sdk::sync::LogEntry> sent) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  if (pending_.empty()) return;
  const std::string uid = document::hex_encode(peer.ruid);
  const std::string host = document::hex_encode(peer.rhid);
  for (auto& [key, pending] : pending_) {
    if (key.first != uid || pending.sent_at || !pending.hosts.contains(host)) continue;
    for (const auto& entry : sent) pending.unsent.erase(entry.hash);
    if (!pending.unsent.empty()) continue;
    pending.sent_at = now;
    push_after_(kGrace);
  }
}

}  // namespace velk::dashboard
