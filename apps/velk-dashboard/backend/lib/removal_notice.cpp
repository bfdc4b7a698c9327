/*
 * Decides when the notice of a signer's removal has run its course. A notice ends a fixed window
 * after it was opened, or sooner, a grace period after the removal entries were sent to its hosts.
 * Each change happens under one mutex, and an ended notice stays in the map, marked as over.
 */
#include "velk/dashboard/removal_notice.h"

#include <algorithm>

#include "velk/document/hex.h"

namespace velk::dashboard {

bool RemovalNotice::open(const std::string& uid, const std::string& signer, const std::set<document::Hash>& removal,
                         const std::set<std::string>& hosts) {
  if (hosts.empty() || removal.empty()) return false;
  std::lock_guard lock(mutex_);
  const auto [it, inserted] = notices_.try_emplace(Key{uid, signer}, Notice{removal, hosts, clock_(), std::nullopt});
  if (inserted) push_after_(kWindow);
  return inserted;
}

// The hosts of a notice share one unsent set, so the removal may go out in parts through several
// of them; the grace period starts when the set is empty.
void RemovalNotice::served(const sdk::PeerAddress& peer, std::span<const sdk::sync::LogEntry> sent) {
  std::lock_guard lock(mutex_);
  if (notices_.empty()) return;
  const std::string uid = document::hex_encode(peer.ruid);
  const std::string host = document::hex_encode(peer.rhid);
  for (auto& [key, notice] : notices_) {
    if (key.first != uid || notice.over || notice.sent_at || !notice.hosts.contains(host)) continue;
    for (const auto& entry : sent) notice.unsent.erase(entry.hash);
    if (!notice.unsent.empty()) continue;
    notice.sent_at = clock_();
    push_after_(kGrace);
  }
}

std::vector<RemovalNotice::Key> RemovalNotice::due() {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  std::vector<Key> out;
  for (auto& [key, notice] : notices_) {
    if (notice.over) continue;
    auto end = notice.since + kWindow;
    // The earlier end wins, so entries sent late never lengthen the window.
    if (notice.sent_at) end = std::min(end, *notice.sent_at + kGrace);
    if (now < end) continue;
    notice.over = true;
    out.push_back(key);
  }
  return out;
}

}  // namespace velk::dashboard
