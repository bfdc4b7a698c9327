/*
 * Keeps a bounded record of (uid, signer id) pairs noted as removed. One container answers lookups
 * and a queue holds the same pairs in order of arrival, so note_removed can evict the oldest at
 * kMaxKept; note_added takes a pair out of both.
 */
#include "velk/core/identity/signer_refusals.h"

#include <algorithm>
#include <cstring>

namespace {

std::pair<velk_id32, velk_id32> key_of(const uint8_t* uid, const uint8_t* signer_id) {
  std::pair<velk_id32, velk_id32> k;
  std::memcpy(k.first.data(), uid, 32);
  std::memcpy(k.second.data(), signer_id, 32);
  return k;
}

}  // namespace

void velk_signer_refusals::note_removed(const uint8_t* uid, const uint8_t* signer_id) {
  const key k = key_of(uid, signer_id);
  // A repeated pair keeps its first place in the queue.
  if (removed_.contains(k)) return;
  if (removed_order_.size() >= kMaxKept) {
    removed_.erase(removed_order_.front());
    removed_order_.pop_front();
  }
  removed_.insert(k);
  removed_order_.push_back(k);
}

void velk_signer_refusals::note_added(const uint8_t* uid, const uint8_t* signer_id) {
  const key k = key_of(uid, signer_id);
  if (removed_.erase(k) == 0) return;
  removed_order_.erase(std::find(removed_order_.begin(), removed_order_.end(), k));
}

bool velk_signer_refusals::removed(const uint8_t* uid, const uint8_t* signer_id) const {
  return removed_.contains(key_of(uid, signer_id));
}
