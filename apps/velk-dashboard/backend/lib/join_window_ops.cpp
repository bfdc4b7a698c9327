// Join windows: the core keeps the window itself; the dashboard records each
// window as a "joinWindow" request document shared with the identity's own
// devices, which the push carries into their cores. The documents also tell
// the page when a window ends: the core's own "expires" counts on the core's
// uptime clock, which the page cannot read.
#include <cstdio>

#include <fmt/format.h>

#include "velk/dashboard/device_standing.h"
#include "velk/dashboard/identity_views.h"
#include "velk/dashboard/operations.h"
#include "velk/document/store_ops/add.h"
#include "velk/document/store_ops/edit.h"

namespace velk::dashboard {

namespace {

constexpr std::int64_t kDefaultTtl = 600;

void put(cbor::Map& m, const char* key, cbor::Value v) { m.emplace_back(cbor::Value::text(key), std::move(v)); }

// The identity an open window document belongs to; none for any other document.
std::optional<Bytes> open_window_owner(const cbor::Value& doc) {
  if (!doc.is_map()) return std::nullopt;
  const cbor::Value* kind = doc.find("kind");
  if (kind == nullptr || !kind->is_text() || kind->as_text() != "joinWindow") return std::nullopt;
  const cbor::Value* closed = doc.find("closed");
  if (closed != nullptr && closed->is_bool() && closed->as_bool()) return std::nullopt;
  auto owner_hex = cbor_map_text_or_hex(doc, "uid");
  return owner_hex ? hex_decode(*owner_hex) : std::nullopt;
}

// Best effort: a failed edit is dropped and the next window is tried.
void close_open_windows(const DashboardContext& ctx, const Bytes& uid) {
  for (auto& [hash, doc] : read_requests(ctx.rendered)) {
    if (open_window_owner(doc) != uid || hash.size() != document::Hash::kSize) continue;
    document::Update update;
    update.set["closed"] = cbor::Value::boolean(true);
    document::EditFilter filter{document::FilterPredicate::eq("hash", cbor::Value::bytes(hash))};
    (void)document::edit(*ctx.services->store, std::move(filter), update, uid, std::nullopt);
  }
}

std::optional<std::int64_t> integer_entry(const cbor::Value& map, std::string_view key) {
  const cbor::Value* v = map.find(key);
  if (v == nullptr || !v->is_integer()) return std::nullopt;
  const cbor::Integer i = v->as_integer();
  if (i < 0 || i > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return static_cast<std::int64_t>(i);
}

// The window's end in Unix seconds for the ttl the core granted: the core
// caps the ttl, so the asked ttl would overstate how long the code works.
// (The core's own "expires" counts on the core's uptime clock, which other
// devices cannot read, so it is not copied.)
std::int64_t window_expires(const cbor::Value& answer, std::int64_t asked_ttl) {
  const std::int64_t ttl = integer_entry(answer, "ttl").value_or(asked_ttl);
  return static_cast<std::int64_t>(now_seconds()) + ttl;
}

void open_body(const DashboardContext& ctx, const cbor::Value& args, const sdk::Reply& reply) {
  if (!args.is_array()) return reply.error(kBadRequest, kArgsMustBeArray);
  auto uid = arg_bytes(args, 0, "uid");
  if (!uid) return reply.error(kBadRequest, uid.error());
  if (auto refusal = removed_device_refusal(ctx, uid.value())) return reply.error(kForbidden, *refusal);
  auto asked = arg_i64(args, 1, "ttl");
  const std::int64_t ttl = asked && asked.value() > 0 ? asked.value() : kDefaultTtl;
  cbor::Map options;
  put(options, "ttl", cbor::Value::integer(ttl));
  auto answer = core_call(*ctx.services, "identity.join.enable",
                          cbor::Value::array({cbor::Value::bytes(uid.value()), cbor::Value::map(std::move(options))}));
  if (!answer) return reply.error(kInternal, fmt::format("join.enable: {}", answer.error()));
  const cbor::Value* code = answer.value().find("code");

  close_open_windows(ctx, uid.value());

  cbor::Map window;
  put(window, "uid", cbor::Value::bytes(uid.value()));
  put(window, "kind", cbor::Value::text("joinWindow"));
  put(window, "code", code != nullptr && code->is_text() ? *code : cbor::Value::text(""));
  put(window, "expires", cbor::Value::integer(window_expires(answer.value(), ttl)));
  put(window, "closed", cbor::Value::boolean(false));
  put(window, "opened", cbor::Value::integer(now_millis()));
  put(window, "write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("uid")}}));
  put(window, "share", cbor::Value::map({{cbor::Value::text("self"), cbor::Value::boolean(true)}}));
  auto doc = document::Document::from_value(cbor::Value::map(std::move(window)));
  if (doc) {
    auto added = document::add(*ctx.services->store, "request", std::move(doc).value(), uid.value());
    if (!added) std::fprintf(stderr, "[joinWindow.open] store.add failed: %s\n", added.error().display().c_str());
  }
  reply.ok(std::move(answer).value());
}

// Every open window as {uid, code, expires}, its end in Unix seconds.
void list_body(const DashboardContext& ctx, const cbor::Value& args, const sdk::Reply& reply) {
  if (!args.is_array()) return reply.error(kBadRequest, kArgsMustBeArray);
  cbor::Array windows;
  for (auto& [hash, doc] : read_requests(ctx.rendered)) {
    auto owner = open_window_owner(doc);
    const cbor::Value* code = doc.find("code");
    auto expires = integer_entry(doc, "expires");
    if (!owner || code == nullptr || !code->is_text() || !expires) continue;
    cbor::Map window;
    put(window, "uid", cbor::Value::bytes(*owner));
    put(window, "code", *code);
    put(window, "expires", cbor::Value::integer(*expires));
    windows.push_back(cbor::Value::map(std::move(window)));
  }
  reply.ok(cbor::Value::array(std::move(windows)));
}

void close_body(const DashboardContext& ctx, const cbor::Value& args, const sdk::Reply& reply) {
  if (!args.is_array()) return reply.error(kBadRequest, kArgsMustBeArray);
  auto uid = arg_bytes(args, 0, "uid");
  if (!uid) return reply.error(kBadRequest, uid.error());
  (void)core_call(*ctx.services, "identity.join.disable", cbor::Value::array({cbor::Value::bytes(uid.value())}));
  close_open_windows(ctx, uid.value());
  reply.ok(cbor::Value::boolean(true));
}

}  // namespace

void register_join_window_ops(sdk::RpcServer& server, const SharedContext& ctx) {
  register_task(server, "joinWindow.open", ctx, open_body);
  register_task(server, "joinWindow.close", ctx, close_body);
  register_task(server, "joinWindow.list", ctx, list_body);
}

}  // namespace velk::dashboard
