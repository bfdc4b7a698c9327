// What strangers' requests may hold of the store: the waiting requests per
// key, per address and in all, and the declined ones kept for the list.
#include <cstring>
#include <utility>
#include <vector>

#include "velk/core/identity/request_store.h"

namespace {

bool is_waiting(const velk_request& r) {
  return r.direction == kVelkRequestIncoming && r.status == kVelkRequestPending;
}

bool is_declined(const velk_request& r) {
  return r.direction == kVelkRequestIncoming && r.status == kVelkRequestDeclined;
}

// Removes requests that `pick` chooses, the one heard from longest ago
// first (the earlier in the list among equals), until at most `bound` are
// left; `kept` is neither counted nor removed. How many went.
template <class Pick>
int trim(velk_request_db* db, const Pick& pick, size_t bound, const velk_request* kept) {
  int removed = 0;
  for (;;) {
    size_t count = 0;
    auto oldest = db->list.end();
    for (auto it = db->list.begin(); it != db->list.end(); ++it) {
      if (&*it == kept || !pick(*it)) continue;
      ++count;
      if (oldest == db->list.end() || it->updated < oldest->updated) oldest = it;
    }
    if (count <= bound) return removed;
    db->list.erase(oldest);
    ++removed;
  }
}

// The waiting requests signed by `key`, from `address`, and all of them
// brought to at most `room` below each bound.
int trim_waiting(velk_request_db* db, const uint8_t* key, uint32_t address, size_t room, const velk_request* kept) {
  int removed = trim(
      db, [key](const velk_request& r) { return is_waiting(r) && std::memcmp(r.remote_public_key, key, 32) == 0; },
      kVelkWaitingPerKey - room, kept);
  if (address != 0) {
    removed += trim(db, [address](const velk_request& r) { return is_waiting(r) && r.address == address; },
                    kVelkWaitingPerAddress - room, kept);
  }
  return removed + trim(db, is_waiting, kVelkWaitingTotal - room, kept);
}

}  // namespace

void velk_request_make_room(velk_request_db* db, const velk_request* arriving) {
  int removed = trim_waiting(db, arriving->remote_public_key, arriving->address, 1, arriving);
  if (removed > 0 && db->room_log.should_log()) {
    db->env().logf("request db: %d waiting request(s) went to make room for a new one (#%llu)", removed,
                   static_cast<unsigned long long>(db->room_log.count()));
  }
}

void velk_request_trim_declined(velk_request_db* db, const velk_request* kept) {
  trim(db, is_declined, kVelkDeclinedListed - (kept != nullptr ? 1 : 0), kept);
}

int velk_request_enforce_bounds(velk_request_db* db) {
  std::vector<std::pair<velk_id32, uint32_t>> senders;  // key and address of each waiting request
  for (const velk_request& r : db->list) {
    if (is_waiting(r)) senders.emplace_back(velk_id32_from(r.remote_public_key), r.address);
  }
  int removed = 0;
  for (const auto& [key, address] : senders) removed += trim_waiting(db, key.data(), address, 0, nullptr);
  size_t before = db->list.size();
  velk_request_trim_declined(db, nullptr);
  return removed + static_cast<int>(before - db->list.size());
}
