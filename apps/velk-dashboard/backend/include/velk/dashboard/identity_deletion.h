// What this device keeps of one of its own identities beside the core, and
// forgets when the identity is deleted here, so that joining it again later
// starts from what the identity's other devices hold: its pairs in
// contact-removals.cbor (removals carried out here) and contacts-learnt.cbor
// (contacts learnt from documents). Its documents stay in ds.db: they are
// the identity's signed history, which a join syncs anyway, and what did not
// count there does not count here either.
#pragma once

#include <filesystem>

#include "velk/dashboard/core_call.h"

namespace velk::dashboard {

void forget_deleted_identity(const std::filesystem::path& state_dir, const Bytes& uid);

}  // namespace velk::dashboard
