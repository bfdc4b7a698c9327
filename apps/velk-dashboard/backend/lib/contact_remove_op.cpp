// "contact.remove": the owner removes a contact. The core alone would only
// forget it on this device, and the contact documents of the owner's
// identity would bring it back at the next push; the mirror marks those
// removed and has the core forget it.
#include <fmt/format.h>

#include "velk/dashboard/device_standing.h"
#include "velk/dashboard/identity_views.h"
#include "velk/dashboard/operations.h"
#include "velk/document/hash.h"

namespace velk::dashboard {

void register_contact_remove(sdk::RpcServer& server, const SharedContext& ctx) {
  register_task(server, "contact.remove", ctx, [](const DashboardContext& c, const cbor::Value& args, const sdk::Reply& reply) {
    if (!args.is_array()) return reply.error(kBadRequest, kArgsMustBeArray);
    auto uid = arg_bytes(args, 0, "uid");
    if (!uid) return reply.error(kBadRequest, uid.error());
    if (uid.value().size() != document::Hash::kSize) return reply.error(kBadRequest, "Bad uid");
    if (!c.mirror.remove_contact) return reply.error(kInternal, "contact.remove: no mirror");
    if (auto refusal = contact_removal_refusal(c, uid.value())) return reply.error(kForbidden, *refusal);
    auto removed = c.mirror.remove_contact(c, uid.value());
    if (!removed) return reply.error(kInternal, fmt::format("contact.remove: {}", removed.error()));
    reply.ok(std::move(removed).value());
  });
}

}  // namespace velk::dashboard
