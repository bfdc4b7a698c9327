/*
 * Collects evidence on whether the other devices of an identity turn this device away. Each record
 * belongs to one identity and one signer: refusals raise its count, answers add a host that speaks
 * against the suspicion, and a working link deletes the identity's records altogether. Those three
 * calls return whether the verdict changed, which lets the caller report changes only, and
 * suspected() reads the verdict.
 */
#include "velk/core/net/own_device_refusals.h"

#include <algorithm>
#include <cstring>

#include "velk/core/identity/identity_db.h"

namespace {

bool equals_id(const velk_id32& a, const uint8_t* b) { return std::memcmp(a.data(), b, a.size()) == 0; }

}  // namespace

// All three conditions must be met: enough refusals, enough time between the first and the last,
// and no host still noted as answering. Refusals at 100 and 160 count as a span of 60, however
// many lie between.
bool velk_own_device_refusals::holds(const record& r) {
  return r.refusals >= kRefusalsNeeded && r.last - r.first >= kSecondsNeeded && r.answering.empty();
}

velk_own_device_refusals::record* velk_own_device_refusals::find(const uint8_t* uid, const uint8_t* signer) {
  auto it = std::find_if(records_.begin(), records_.end(),
                         [&](const record& r) { return equals_id(r.uid, uid) && equals_id(r.signer, signer); });
  return it == records_.end() ? nullptr : &*it;
}

// The reference points into records_, so finish with it before another record is added or erased.
velk_own_device_refusals::record& velk_own_device_refusals::find_or_add(const uint8_t* uid, const uint8_t* signer) {
  if (record* r = find(uid, signer)) return *r;
  // When full, the record added first is given up, together with its evidence.
  if (records_.size() >= kMaxKept) records_.erase(records_.begin());
  record& added = records_.emplace_back();
  added.uid = velk_id32_from(uid);
  added.signer = velk_id32_from(signer);
  return added;
}

bool velk_own_device_refusals::refused(const uint8_t* uid, const uint8_t* signer, const uint8_t* rhid, uint32_t now) {
  record& r = find_or_add(uid, signer);
  const bool before = holds(r);
  // Set at the first refusal and not when the record is made, because answered() may have made it
  // earlier.
  if (r.refusals == 0) r.first = now;
  r.last = now;
  ++r.refusals;
  // A host that refuses now no longer counts as answering, which alone can tip the verdict.
  std::erase_if(r.answering, [rhid](const velk_id32& host) { return equals_id(host, rhid); });
  return holds(r) != before;
}

bool velk_own_device_refusals::answered(const uint8_t* uid, const uint8_t* signer, const uint8_t* rhid) {
  record& r = find_or_add(uid, signer);
  const bool before = holds(r);
  // Each host is listed once, so a single erase by refused() is enough to withdraw it.
  if (std::none_of(r.answering.begin(), r.answering.end(), [rhid](const velk_id32& h) { return equals_id(h, rhid); })) {
    r.answering.push_back(velk_id32_from(rhid));
  }
  return holds(r) != before;
}

// Drops the identity's records for every signer. The result is true only if one of them held a
// suspicion; removing weaker evidence changes nothing for the caller.
bool velk_own_device_refusals::linked(const uint8_t* uid) {
  bool changed = false;
  std::erase_if(records_, [&](const record& r) {
    if (!equals_id(r.uid, uid)) return false;
    changed = changed || holds(r);
    return true;
  });
  return changed;
}

bool velk_own_device_refusals::suspected(const uint8_t* uid, const uint8_t* signer) const {
  return std::any_of(records_.begin(), records_.end(),
                     [&](const record& r) { return equals_id(r.uid, uid) && equals_id(r.signer, signer) && holds(r); });
}
