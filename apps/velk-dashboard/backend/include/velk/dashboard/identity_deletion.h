// Deleting one of this device's own identities, so that joining it again
// later starts from what the identity's other devices hold and nothing of
// what this device kept:
// - the core's records of the contacts only it had (the core removes the
//   identity with its requests, but keeps the contacts' records);
// - its contact, request and pull-root documents, forgotten without a ban:
//   the identity's other devices bring back those they hold when this device
//   joins again. Those that this device alone holds are the ones the others
//   refused (made by a device they had removed, say), and would only be
//   offered to them again;
// - its pairs in contact-removals.cbor (removals carried out here) and
//   contacts-learnt.cbor (contacts learnt from documents).
// The identity document stays: it is the identity's signed history, which a
// join syncs anyway, and what did not count there does not count here either.
#pragma once

#include <filesystem>

#include "velk/dashboard/core_call.h"
#include "velk/dashboard/core_mirror.h"

namespace velk::dashboard {

// The core's identity.remove of `uid`, with the above when `uid` is one of
// this device's own identities; the core's answer, or why it failed (then
// nothing else is done).
Result<cbor::Value, std::string> delete_identity(const MirrorEnv& env, const Bytes& uid);

// The state folder's part of it.
void forget_deleted_identity(const std::filesystem::path& state_dir, const Bytes& uid);

}  // namespace velk::dashboard
