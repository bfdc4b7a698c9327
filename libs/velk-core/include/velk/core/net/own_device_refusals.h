// What this core's dials to the other devices of its own identities show of
// its standing there. A device that still lists this device's signer answers
// the hello; one that took the signer out (this device was removed there)
// accepts the link and closes it right after the hello, before it signs
// anything. When every device that answered a direct dial did that,
// repeatedly over a while, and no link with a device of the identity came
// up meanwhile, this device was probably removed. Nothing on the wire says
// so, so it stays a suspicion, and any link with a device of the identity
// ends it.
//
// What is not a refusal: a connect refused or timing out (the network or
// the other device is down), and a dial through a relay (a relay closes a
// dial for a host it has no session of in the same way).
//
// Kept per (identity, this device's signer of it): a device that joins the
// identity again with a new signer starts from nothing. Memory only,
// bounded; core thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "velk/core/identity/identity.h"

class velk_own_device_refusals {
 public:
  // A device that has just joined is refused by the devices its addition
  // has not reached yet, and a device that restarts may close a dial on its
  // way out: one refusal, or a few within moments, prove nothing.
  static constexpr int kRefusalsNeeded = 3;
  static constexpr uint32_t kSecondsNeeded = 60;  // from the first refusal counted to the last
  static constexpr std::size_t kMaxKept = 64;

  // Each returns true when the suspicion of some signer of `uid` changed.
  //
  // A direct dial with this device's signer `signer` to the host `rhid` of
  // the own identity `uid` was closed by the peer after the hello, before
  // any answer; `now` in core seconds.
  bool refused(const uint8_t* uid, const uint8_t* signer, const uint8_t* rhid, uint32_t now);
  // The host answered such a dial: it lists this device, whatever came next.
  bool answered(const uint8_t* uid, const uint8_t* signer, const uint8_t* rhid);
  // A link with a device of `uid` came up, or one that was up ended: what
  // was counted goes, and the while starts again.
  bool linked(const uint8_t* uid);

  bool suspected(const uint8_t* uid, const uint8_t* signer) const;

 private:
  struct record {
    velk_id32 uid{}, signer{};
    int refusals = 0;
    uint32_t first = 0, last = 0;  // core seconds of the first and last refusal
    std::vector<velk_id32> answering;  // hosts whose last word was an answer
  };
  static bool holds(const record& r);
  record* find(const uint8_t* uid, const uint8_t* signer);
  record& find_or_add(const uint8_t* uid, const uint8_t* signer);

  std::vector<record> records_;  // oldest first
};
