// What the node stores for others: announced peers and mutable items.
#include <algorithm>
#include <cerrno>

#include "dht_message.h"
#include "velk/core/dht/dht_format.h"

namespace {
constexpr size_t kMaxStorage = 16384;
constexpr size_t kMaxPeersPerHash = 2048;
constexpr size_t kMaxMutables = 4096;
constexpr int64_t kPeerLifetime = 1920;
constexpr int64_t kMutableLifetime = 7200;
}  // namespace

const velk_dht_node::kad_storage* velk_dht_node::find_storage(const velk_dht_id& info_hash) const {
  for (const kad_storage& s : storage_) {
    if (s.info_hash == info_hash) return &s;
  }
  return nullptr;
}

void velk_dht_node::store_peer(const velk_dht_id& info_hash, const velk_dht_address& peer) {
  auto it = std::find_if(storage_.begin(), storage_.end(),
                         [&](const kad_storage& s) { return s.info_hash == info_hash; });
  if (it == storage_.end()) {
    if (storage_.size() >= kMaxStorage) return;
    storage_.push_front(kad_storage{info_hash, {}, 0});
    it = storage_.begin();
  }
  for (kad_peer& p : it->peers) {
    if (p.address == peer) {
      p.time = now_;
      return;
    }
  }
  if (it->peers.size() >= it->capacity) {
    if (it->capacity >= kMaxPeersPerHash) return;
    it->capacity = it->capacity == 0 ? 2 : it->capacity * 2;
  }
  it->peers.push_back(kad_peer{now_, peer});
}

std::vector<std::array<uint8_t, 6>> velk_dht_node::stored_peers(const velk_dht_id& info_hash) const {
  std::vector<std::array<uint8_t, 6>> out;
  if (const kad_storage* s = find_storage(info_hash)) {
    for (const kad_peer& p : s->peers) {
      out.push_back({p.address.ip[0], p.address.ip[1], p.address.ip[2], p.address.ip[3],
                     static_cast<uint8_t>(p.address.port >> 8),
                     static_cast<uint8_t>(p.address.port & 0xff)});
    }
  }
  return out;
}

const velk_dht_mutable_item* velk_dht_node::find_mutable(const velk_dht_id& target) const {
  for (const velk_dht_mutable_item& m : mutables_) {
    if (m.target == target) return &m;
  }
  return nullptr;
}

int velk_dht_node::store_mutable(const velk_dht_id& target, uint64_t seq,
                                 std::span<const uint8_t> blob) {
  if (blob.empty() || blob.size() > velk_dht_format::kMaxBlob) return 0;
  auto it = std::find_if(mutables_.begin(), mutables_.end(),
                         [&](const velk_dht_mutable_item& m) { return m.target == target; });
  if (it != mutables_.end()) {
    if (it->seq >= seq) return 0;  // rejected: not newer
  } else {
    if (mutables_.size() >= kMaxMutables) return -1;
    mutables_.push_front(velk_dht_mutable_item{target, 0, {}, 0});
    it = mutables_.begin();
  }
  it->seq = seq;
  it->blob.assign(blob.begin(), blob.end());
  it->stored = now_;
  return 1;
}

void velk_dht_node::expire_storage() {
  for (kad_storage& s : storage_) {
    // The last peer moves into each gap.
    for (size_t i = 0; i < s.peers.size();) {
      if (s.peers[i].time < now_ - kPeerLifetime) {
        s.peers[i] = s.peers.back();
        s.peers.pop_back();
      } else {
        ++i;
      }
    }
  }
  std::erase_if(storage_, [](const kad_storage& s) { return s.peers.empty(); });
  std::erase_if(mutables_, [&](const velk_dht_mutable_item& m) { return m.stored < now_ - kMutableLifetime; });
}
