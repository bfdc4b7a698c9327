// What the node stores for others: announced peers and mutable items.
#include <algorithm>
#include <cerrno>
#include <functional>

#include "dht_message.h"
#include "velk/core/dht/dht_format.h"

namespace fmt_ = velk_dht_format;

namespace {
// Bounds the number of info hashes held, while the next constant bounds the peers kept under one
// of them.
constexpr size_t kMaxStorage = 16384;
constexpr size_t kMaxPeersPerHash = 2048;
constexpr int64_t kPeerLifetime = 1920;
constexpr int64_t kMutableLifetime = 7200;
}  // namespace

const velk_dht_node::kad_storage* velk_dht_node::find_storage(const velk_dht_id& info_hash) const {
  for (const kad_storage& s : storage_) {
    if (s.info_hash == info_hash) return &s;
  }
  return nullptr;
}

// Adds a peer under info_hash or, when the same address is already there, only renews its time, so
// a repeated announce never makes a duplicate. At either bound a newcomer is dropped silently and
// nothing old is pushed out; room comes back only through expire_storage.
void velk_dht_node::store_peer(const velk_dht_id& info_hash, const velk_dht_address& peer) {
  auto it = std::find_if(storage_.begin(), storage_.end(),
                         [&](const kad_storage& s) { return s.info_hash == info_hash; });
  if (it == storage_.end()) {
    if (storage_.size() >= kMaxStorage) return;
    // The entry starts with capacity 0 and goes in at the front, which is why begin() finds it
    // again.
    storage_.push_front(kad_storage{info_hash, {}, 0});
    it = storage_.begin();
  }
  for (kad_peer& p : it->peers) {
    if (p.address == peer) {
      p.time = now_;
      return;
    }
  }
  // The capacity is a count kept by hand: 0 becomes 2, then 4, 8 and so on up to 2048. At 2048 a
  // full list refuses the peer instead of doubling again.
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
      // Four address bytes, then the port with its high byte first: port 6881 (0x1ae1) ends in 1a
      // e1.
      out.push_back({p.address.ip[0], p.address.ip[1], p.address.ip[2], p.address.ip[3],
                     static_cast<uint8_t>(p.address.port >> 8),
                     static_cast<uint8_t>(p.address.port & 0xff)});
    }
  }
  return out;
}

// There may be several items for one target, one for each putter. The pointers lead into
// mutables_, so use them before anything stores or expires items.
std::vector<const velk_dht_mutable_item*> velk_dht_node::find_mutables(const velk_dht_id& target) const {
  std::vector<const velk_dht_mutable_item*> out;
  for (const velk_dht_mutable_item& m : mutables_) {
    if (m.target == target) out.push_back(&m);
  }
  return out;
}

int velk_dht_node::store_mutable(const velk_dht_id& target, uint64_t seq, std::span<const uint8_t> blob) {
  return store_item(target, seq, blob, nullptr);
}

void velk_dht_node::evict_oldest(const std::function<bool(const velk_dht_mutable_item&)>& among) {
  auto oldest = mutables_.end();
  for (auto it = mutables_.begin(); it != mutables_.end(); ++it) {
    // New items enter at the front, so on equal times the <= moves on to the one further back,
    // which was inserted earlier. Own items are passed over, and when nothing else matches nothing
    // is erased.
    if (!it->own && among(*it) && (oldest == mutables_.end() || it->stored <= oldest->stored)) oldest = it;
  }
  if (oldest != mutables_.end()) mutables_.erase(oldest);
}

// The sequence rule holds between the items of one putter only: what one
// address puts can neither refuse nor replace what another put, which a
// node could not tell from a forgery. Past a bound the oldest item under it
// makes room; the node's own items never wait and never go for others'.
int velk_dht_node::store_item(const velk_dht_id& target, uint64_t seq, std::span<const uint8_t> blob,
                              const velk_dht_address* from) {
  // The result is 1 when stored, 0 when refused and -1 when there is no room for another's item.
  if (blob.empty() || blob.size() > fmt_::kMaxBlob) return 0;
  const bool own = from == nullptr;
  // Own items carry an all-zero putter; same_putter also compares the own flag, so a sender can
  // never match them by its address.
  const std::array<uint8_t, 4> putter = own ? std::array<uint8_t, 4>{} : from->ip;
  auto same_putter = [&](const velk_dht_mutable_item& m) { return m.own == own && m.putter == putter; };
  auto it = std::find_if(mutables_.begin(), mutables_.end(),
                         [&](const velk_dht_mutable_item& m) { return m.target == target && same_putter(m); });
  if (it != mutables_.end()) {
    // With seq 5 held, 5 and 4 are refused and 6 overwrites the item in place. Repeating 5 does
    // not renew its stored time either.
    if (it->seq >= seq) return 0;  // rejected: not newer than this putter's
  } else {
    auto of_target = [&](const velk_dht_mutable_item& m) { return m.target == target; };
    if (static_cast<size_t>(std::count_if(mutables_.begin(), mutables_.end(), of_target)) >= fmt_::kMaxItemsPerTarget) {
      evict_oldest(of_target);
    }
    // Counted only after the eviction above, which may already have removed one of this putter's
    // items.
    if (!own && static_cast<size_t>(std::count_if(mutables_.begin(), mutables_.end(), same_putter)) >=
                    fmt_::kMaxItemsPerPutter) {
      evict_oldest(same_putter);
    }
    if (mutables_.size() >= fmt_::kMaxMutables) evict_oldest([](const velk_dht_mutable_item&) { return true; });
    if (!own && mutables_.size() >= fmt_::kMaxMutables) return -1;  // full of the node's own
    // The zero seq and empty blob are placeholders filled in below, so a putter's first item is
    // accepted with any seq, 0 included.
    mutables_.push_front(velk_dht_mutable_item{target, 0, {}, 0, own, putter});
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
      // An age of exactly kPeerLifetime is still kept. The index stays put after a removal because
      // the peer moved into the gap has not been checked yet.
      if (s.peers[i].time < now_ - kPeerLifetime) {
        s.peers[i] = s.peers.back();
        s.peers.pop_back();
      } else {
        ++i;
      }
    }
  }
  // Has to follow the loop above, which is what empties the entries; an entry dropped here frees a
  // place under kMaxStorage.
  std::erase_if(storage_, [](const kad_storage& s) { return s.peers.empty(); });
  std::erase_if(mutables_, [&](const velk_dht_mutable_item& m) { return m.stored < now_ - kMutableLifetime; });
}
