/*
 * Keeps sync cursors in memory, one for each uid, root and peer, under a text key. progress_key
 * builds that key, and start_over uses progress_key_peer to get the peer back out of it.
 */
#include "velk/sdk/sync/progress_store.h"

#include "velk/sdk/peer_address.h"

namespace velk::sdk::sync {

std::string progress_key(const Bytes& uid, const document::Hash& root, std::string_view peer) {
  std::string key = hex_encode(uid);
  key += ':';
  key += root.hex();
  key += ':';
  key += peer;
  return key;
}

std::string_view progress_key_peer(std::string_view key) {
  const std::size_t first = key.find(':');
  if (first == std::string_view::npos) return {};
  // The hex parts hold no colon, so whatever follows the second one is the peer, colons included:
  // "ab:cd:host:1" gives "host:1".
  const std::size_t second = key.find(':', first + 1);
  return second == std::string_view::npos ? std::string_view{} : key.substr(second + 1);
}

std::int64_t MemoryProgress::get(const Bytes& uid, const document::Hash& root,
                                 std::string_view peer) {
  const std::string key = progress_key(uid, root, peer);
  std::lock_guard lock(mutex_);
  const auto it = cursors_.find(key);
  // A peer never seen and one started over both read as 0.
  return it == cursors_.end() ? 0 : it->second;
}

void MemoryProgress::set(const Bytes& uid, const document::Hash& root, std::string_view peer,
                         std::int64_t cursor) {
  std::string key = progress_key(uid, root, peer);
  std::lock_guard lock(mutex_);
  cursors_.insert_or_assign(std::move(key), cursor);
}

void MemoryProgress::start_over(const PeerFilter& of_peer) {
  std::lock_guard lock(mutex_);
  // An empty filter erases all cursors. The filter runs with mutex_ held, so it must not call back
  // into this store.
  std::erase_if(cursors_, [&](const auto& cursor) { return !of_peer || of_peer(progress_key_peer(cursor.first)); });
}

}  // namespace velk::sdk::sync
