// The web UI's roads to the core: "velk" reaches any core operation by name
// (the core's own permission rules decide), and nine core operations are
// served under their own names with their arguments passed on untouched.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "velk/dashboard/device_standing.h"
#include "velk/dashboard/operations.h"

namespace velk::dashboard {

namespace {

// Core operations that act as the identity named first: a device removed
// from it is refused here, as the core would send them in its name anyway.
constexpr std::array<const char*, 2> kActAsIdentity = {"identity.contact.request.send", "identity.join.enable"};

std::optional<std::string> refusal_for(const DashboardContext& ctx, const std::string& op, const cbor::Value& args) {
  if (std::find(kActAsIdentity.begin(), kActAsIdentity.end(), op) == kActAsIdentity.end()) return std::nullopt;
  auto uid = arg_bytes(args, 0, "uid");
  if (!uid) return std::nullopt;
  return removed_device_refusal(ctx, uid.value());
}

constexpr std::array<const char*, 9> kForwarded = {
    "identity.resolve", "identity.contact.list", "host.get", "dht.status", "dht.bootstrap",
    "dht.announce", "dht.search", "dht.mutable.list", "connection.disconnect",
};

void velk_body(const DashboardContext& ctx, const cbor::Value& args, const sdk::Reply& reply) {
  if (!args.is_array()) return reply.error(kBadRequest, kArgsMustBeArray);
  auto op = arg_string(args, 0, "op");
  if (!op) return reply.error(kBadRequest, op.error());
  const auto& items = args.as_array();
  cbor::Value core_args = items.size() > 1 ? items[1] : cbor::Value::array();
  if (auto refusal = refusal_for(ctx, op.value(), core_args)) return reply.error(kForbidden, *refusal);
  // Deleting an identity leaves nothing of it here that a later join reads.
  std::optional<Bytes> deleted;
  if (auto uid = arg_bytes(core_args, 0, "uid"); uid && op.value() == "identity.remove" && ctx.mirror.delete_identity) {
    deleted = uid.value();
  }
  auto answer = deleted ? ctx.mirror.delete_identity(ctx, *deleted)
                        : core_call(*ctx.services, op.value(), std::move(core_args));
  if (!answer) return reply.error(kInternal, fmt::format("velk {}: {}", op.value(), answer.error()));
  reply.ok(std::move(answer).value());
}

}  // namespace

void register_forwarded_core_ops(sdk::RpcServer& server, const SharedContext& ctx) {
  for (const char* name : kForwarded) {
    const std::string op = name;
    register_task(server, op, ctx, [op](const DashboardContext& c, const cbor::Value& args, const sdk::Reply& reply) {
      auto answer = core_call(*c.services, op, args);
      if (!answer) return reply.error(kInternal, fmt::format("{}: {}", op, answer.error()));
      reply.ok(std::move(answer).value());
    });
  }
}

void register_velk(sdk::RpcServer& server, const SharedContext& ctx) { register_task(server, "velk", ctx, velk_body); }

}  // namespace velk::dashboard
