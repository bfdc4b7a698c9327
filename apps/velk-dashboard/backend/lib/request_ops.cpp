// Contact and join requests mirrored from the core: the web UI lists them
// and decides them. A decision is an edit of the request document signed by
// its owner identity; the push then carries it into the core.
#include <mutex>

#include <fmt/format.h>

#include "velk/dashboard/device_standing.h"
#include "velk/dashboard/identity_views.h"
#include "velk/dashboard/operations.h"
#include "velk/document/store_ops/edit.h"

namespace velk::dashboard {

namespace {

std::optional<Bytes> decoded_id(const cbor::Value& doc, std::string_view key) {
  auto text = cbor_map_text_or_hex(doc, key);
  if (!text) return std::nullopt;
  return hex_decode(*text);
}

void put_entry(cbor::Map& m, const char* key, cbor::Value v) { m.emplace_back(cbor::Value::text(key), std::move(v)); }

const cbor::Value* text_entry(const cbor::Value& doc, std::string_view key) {
  const cbor::Value* v = doc.find(key);
  return v != nullptr && v->is_text() ? v : nullptr;
}

bool is_join_window(const cbor::Value& doc) {
  const cbor::Value* kind = text_entry(doc, "kind");
  return kind != nullptr && kind->as_text() == "joinWindow";
}

void request_list_body(const DashboardContext& ctx, const cbor::Value&, const sdk::Reply& reply) {
  cbor::Array out;
  for (auto& [hash, doc] : read_requests(ctx.rendered)) {
    if (!doc.is_map() || is_join_window(doc)) continue;
    auto luid = decoded_id(doc, "uid");
    if (!luid) continue;
    auto ruid = decoded_id(doc, "ruid");
    if (!ruid) continue;
    cbor::Map m;
    put_entry(m, "hash", cbor::Value::bytes(hash));
    put_entry(m, "luid", cbor::Value::bytes(std::move(*luid)));
    put_entry(m, "ruid", cbor::Value::bytes(std::move(*ruid)));
    const cbor::Value* kind = text_entry(doc, "kind");
    put_entry(m, "kind", cbor::Value::text(kind != nullptr && kind->as_text() == "joinRequest" ? "join" : "contact"));
    const cbor::Value* status = text_entry(doc, "status");
    put_entry(m, "status", status != nullptr ? *status : cbor::Value::text("pending"));
    const cbor::Value* name = text_entry(doc, "name");
    put_entry(m, "name", name != nullptr ? *name : cbor::Value::text(""));
    if (const cbor::Value* device = text_entry(doc, "device")) put_entry(m, "device", *device);
    if (const cbor::Value* fp = text_entry(doc, "fingerprint")) put_entry(m, "fingerprint", *fp);
    if (const cbor::Value* received = doc.find("received")) put_entry(m, "received", *received);
    out.push_back(cbor::Value::map(std::move(m)));
  }
  reply.ok(cbor::Value::array(std::move(out)));
}

struct Rejection {
  int code;
  std::string text;
};

// Steps that decide whether the request may be decided now: the document,
// its pending status, its owner and a 32-byte hash. Gives the owner.
Result<Bytes, Rejection> check_pending(const DashboardContext& ctx, const Bytes& hash) {
  for (auto& [row_hash, doc] : read_requests(ctx.rendered)) {
    if (row_hash != hash) continue;
    const cbor::Value* status = text_entry(doc, "status");
    if (!doc.is_map() || status == nullptr || status->as_text() != "pending") {
      return err(Rejection{kConflict, "Request already decided"});
    }
    auto owner = decoded_id(doc, "uid");
    if (!owner) return err(Rejection{kInternal, "Request doc has no owner uid"});
    if (hash.size() != document::Hash::kSize) return err(Rejection{kBadRequest, "Bad hash"});
    return std::move(*owner);
  }
  return err(Rejection{kNotFound, "No such request"});
}

// `decisions` makes check and edit one step against every other decision of
// this process, so an accept and a decline racing for one request give one
// success and one 409.
void decide_body(const DashboardContext& ctx, const cbor::Value& args, const sdk::Reply& reply,
                 const std::string& decision, const std::string& op, std::mutex& decisions) {
  if (!args.is_array()) return reply.error(kBadRequest, kArgsMustBeArray);
  auto hash = arg_bytes(args, 0, "hash");
  if (!hash) return reply.error(kBadRequest, hash.error());
  auto early = check_pending(ctx, hash.value());
  if (!early) return reply.error(early.error().code, early.error().text);
  // Accepting acts as the identity; a decline only ends the request here.
  if (decision == "accepted") {
    if (auto refusal = removed_device_refusal(ctx, early.value())) return reply.error(kForbidden, *refusal);
  }
  // Asked before the decision lock: the core may take up to its deadline.
  std::optional<Bytes> host_id;
  if (auto host = core_call(*ctx.services, "host.get", cbor::Value::array())) {
    host_id = cbor_map_bytes(host.value(), "hid");
  }
  {
    std::lock_guard lock(decisions);
    auto owner = check_pending(ctx, hash.value());
    if (!owner) return reply.error(owner.error().code, owner.error().text);
    document::Update update;
    update.set["status"] = cbor::Value::text(decision);
    update.set["decided"] = cbor::Value::integer(now_millis());
    if (host_id) update.set["decidedBy"] = cbor::Value::bytes(*host_id);
    document::EditFilter filter{document::FilterPredicate::eq("hash", cbor::Value::bytes(hash.value()))};
    auto edited = document::edit(*ctx.services->store, std::move(filter), update, owner.value(), std::nullopt);
    if (!edited) return reply.error(kInternal, fmt::format("{}: {}", op, edited.error().display()));
  }
  ctx.push_join_window();
  reply.ok(cbor::Value::boolean(true));
}

}  // namespace

void register_request_ops(sdk::RpcServer& server, const SharedContext& ctx) {
  register_task(server, "request.list", ctx, request_list_body);
  auto decisions = std::make_shared<std::mutex>();
  for (const auto& [op, decision] : {std::pair<std::string, std::string>{"request.accept", "accepted"},
                                     std::pair<std::string, std::string>{"request.decline", "declined"}}) {
    register_task(server, op, ctx,
                  [op = op, decision = decision, decisions](const DashboardContext& c, const cbor::Value& args,
                                                            const sdk::Reply& reply) {
                    decide_body(c, args, reply, decision, op, *decisions);
                  });
  }
}

}  // namespace velk::dashboard
