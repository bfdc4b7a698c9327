#include "velk/dashboard/identity_deletion.h"

#include "velk/dashboard/contact_removals.h"
#include "velk/dashboard/contacts_learnt.h"
#include "velk/dashboard/identity_views.h"

namespace velk::dashboard {

void forget_deleted_identity(const std::filesystem::path& state_dir, const Bytes& uid) {
  const std::string luid = hex_encode(uid);
  forget_removals_of(state_dir, luid);
  forget_learnt_of(state_dir, luid);
}

}  // namespace velk::dashboard
