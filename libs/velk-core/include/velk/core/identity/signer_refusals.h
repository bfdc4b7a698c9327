// What this core tells of the links it refuses for a signer it does not
// hold: whether the key is one it took out of that identity (a device
// removed from it, not a stale contact), and how often a refusal of the
// same peer and key has repeated, so that a removed device dialling again
// and again is logged once and then counted instead of filling the log.
// Kept in memory only; both records are bounded.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <utility>

#include "velk/core/diagnostics.h"
#include "velk/core/identity/identity.h"

class velk_signer_refusals {
 public:
  // The signer `signer_id` was taken out of the identity `uid` here.
  void note_removed(const uint8_t* uid, const uint8_t* signer_id);
  // The signer is a signer of `uid` again.
  void note_added(const uint8_t* uid, const uint8_t* signer_id);
  bool removed(const uint8_t* uid, const uint8_t* signer_id) const;
  // Counts one refusal of (uid, signer_id): its throttle, which says whether
  // to log this one (the first, then every 100th) and how many there were.
  velk_log_throttle& refusal(const uint8_t* uid, const uint8_t* signer_id);

  static constexpr std::size_t kMaxKept = 4096;

 private:
  using key = std::pair<velk_id32, velk_id32>;
  std::set<key> removed_;
  std::deque<key> removed_order_;
  std::map<key, velk_log_throttle> refusals_;
  std::deque<key> refusal_order_;
};
