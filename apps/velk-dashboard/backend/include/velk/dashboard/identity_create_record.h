// An identity.create in flight. The core makes the identity before ds.db
// stores its document; a process that dies between the two would leave an
// identity the core holds and the store never learns. So the operation
// writes, before it asks the core, a record in the state folder of the name
// asked for and of the own identities the core held then, and removes it
// once ds.db holds the document. A record that is left over is settled at
// the next start (and before the next identity.create): every own identity
// the core gained since, under that name, that ds.db does not hold is
// removed from the core, so the core and ds.db hold the same identities.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "velk/base/result.h"
#include "velk/dashboard/core_call.h"
#include "velk/dashboard/dashboard_context.h"

namespace velk::dashboard {

struct PendingIdentityCreate {
  std::string name;          // as given to the core
  std::vector<Bytes> before;  // the core's own identities before the call
};

// state_dir/identity-create.pending
std::filesystem::path pending_create_path(const std::filesystem::path& state_dir);

// Written whole or not at all, flushed before the core is asked.
Result<void, std::string> record_pending_create(const std::filesystem::path& state_dir,
                                                const PendingIdentityCreate& pending);
void forget_pending_create(const std::filesystem::path& state_dir);

// The core's own identities ("identity.list", privkey true), or its failure.
Result<std::vector<cbor::Value>, std::string> own_core_identities(const app_base::AppServices& services);

// Settles a left-over record (see above). Without a core, or when the core
// cannot be asked, the record stays for the next time.
void settle_pending_create(const DashboardContext& ctx);

}  // namespace velk::dashboard
