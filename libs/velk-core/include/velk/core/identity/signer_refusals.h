// What this core tells of the links it refuses for a signer it does not
// hold: whether the key is one it took out of that identity (a device
// removed from it, not a stale contact). Kept in memory only, bounded.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <utility>

#include "velk/core/identity/identity.h"

class velk_signer_refusals {
 public:
  // The signer `signer_id` was taken out of the identity `uid` here.
  void note_removed(const uint8_t* uid, const uint8_t* signer_id);
  // The signer is a signer of `uid` again.
  void note_added(const uint8_t* uid, const uint8_t* signer_id);
  bool removed(const uint8_t* uid, const uint8_t* signer_id) const;

  static constexpr std::size_t kMaxKept = 4096;

 private:
  using key = std::pair<velk_id32, velk_id32>;
  std::set<key> removed_;
  std::deque<key> removed_order_;
};
