// "contact.learnt" [luid]: the contacts of an own identity that this
// device's core learnt from the owner's documents and that have not linked
// with this device since (contacts_learnt.h), as uids.
#include "velk/dashboard/contacts_learnt.h"
#include "velk/dashboard/identity_views.h"
#include "velk/dashboard/operations.h"
#include "velk/document/hash.h"

namespace velk::dashboard {

void register_contacts_learnt(sdk::RpcServer& server, const SharedContext& ctx) {
  register_task(server, "contact.learnt", ctx, [](const DashboardContext& c, const cbor::Value& args, const sdk::Reply& reply) {
    if (!args.is_array()) return reply.error(kBadRequest, kArgsMustBeArray);
    auto luid = arg_bytes(args, 0, "luid");
    if (!luid) return reply.error(kBadRequest, luid.error());
    if (luid.value().size() != document::Hash::kSize) return reply.error(kBadRequest, "Bad luid");
    cbor::Array out;
    for (const std::string& contact : contacts_learnt(c.services->state_dir, luid.value())) {
      if (auto uid = hex_decode(contact)) out.push_back(cbor::Value::bytes(std::move(*uid)));
    }
    reply.ok(cbor::Value::array(std::move(out)));
  });
}

}  // namespace velk::dashboard
