// "identity.create": the core makes the identity, its first signer and its
// signed genesis; the genesis then enters the store through inject, like an
// entry pulled from a peer, so it is stored and rendered at once. A record
// of the create in flight lets the next start remove an identity the core
// made and the store never learnt (identity_create_record.h).
#include <fmt/format.h>

#include <cstdio>
#include <mutex>

#include "velk/dashboard/core_mirror.h"
#include "velk/dashboard/identity_create_record.h"
#include "velk/dashboard/identity_views.h"
#include "velk/dashboard/operations.h"
#include "velk/document/store_ops/inject.h"

namespace velk::dashboard {

namespace {

// Tags around a value are looked through.
const cbor::Value& untagged(const cbor::Value& v) {
  const cbor::Value* p = &v;
  while (p->is_tag()) p = &p->as_tag().inner();
  return *p;
}

// One entry of the core's "signed" list; the text of the first problem.
Result<document::Signature, std::string> decode_signature(const cbor::Value& raw) {
  const cbor::Value& item = untagged(raw);
  if (!item.is_map()) return err(std::string("invalid type: not a map, expected struct Signature"));
  document::Signature sig;
  bool seen[5] = {};
  constexpr const char* kKeys[5] = {"uid", "algo", "sign", "signerId", "claim"};
  for (const auto& [key, raw_value] : item.as_map()) {
    const cbor::Value& k = untagged(key);
    if (!k.is_text()) continue;
    int slot = -1;
    for (int i = 0; i < 5; ++i) {
      if (k.as_text() == kKeys[i]) slot = i;
    }
    if (slot < 0) continue;
    if (seen[slot]) return err(fmt::format("duplicate field `{}`", kKeys[slot]));
    seen[slot] = true;
    const cbor::Value& v = untagged(raw_value);
    if (slot == 1) {
      if (!v.is_text()) return err(std::string("invalid type: expected a string"));
      sig.algo = v.as_text();
      continue;
    }
    if ((slot == 3 || slot == 4) && v.is_null()) continue;
    if (!v.is_bytes()) return err(std::string("invalid type: expected bytes"));
    switch (slot) {
      case 0: sig.uid = v.as_bytes(); break;
      case 2: sig.sign = v.as_bytes(); break;
      case 3: sig.signer_id = v.as_bytes(); break;
      default: sig.claim = v.as_bytes(); break;
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (!seen[i]) return err(fmt::format("missing field `{}`", kKeys[i]));
  }
  return sig;
}

// Any failure gives the empty list: the store then judges the entry.
std::vector<document::Signature> decode_signed(const cbor::Value* value) {
  if (value == nullptr || !untagged(*value).is_array()) return {};
  std::vector<document::Signature> out;
  for (const auto& item : untagged(*value).as_array()) {
    auto sig = decode_signature(item);
    if (!sig) return {};
    out.push_back(std::move(sig).value());
  }
  return out;
}

// One create at a time: the record of a create in flight is one file of
// the state folder, and there is one state folder per process.
std::mutex& create_turn() {
  static std::mutex turn;
  return turn;
}

// Records the create before the core makes the identity (see
// identity_create_record.h). Without the core's list there is no record: the
// create then fails on the same core, or leaves what it did before.
void record_create(const DashboardContext& ctx, const std::string& name) {
  settle_pending_create(ctx);
  auto own = own_core_identities(*ctx.services);
  if (!own) return;
  PendingIdentityCreate pending{name, {}};
  for (const cbor::Value& entry : own.value()) pending.before.push_back(*own_identity_uid(entry));
  if (auto recorded = record_pending_create(ctx.services->state_dir, pending); !recorded) {
    std::fprintf(stderr, "[identity.create] not recorded: %s\n", recorded.error().c_str());
  }
}

void identity_create_body(const DashboardContext& ctx, const cbor::Value& args, const sdk::Reply& reply) {
  if (!args.is_array()) return reply.error(kBadRequest, kArgsMustBeArray);
  auto name = arg_string(args, 0, "name");
  if (!name) return reply.error(kBadRequest, name.error());
  std::lock_guard one_create(create_turn());
  record_create(ctx, name.value());
  auto answer = core_call(*ctx.services, "identity.create", cbor::Value::array({cbor::Value::text(name.value())}));
  if (!answer) return reply.error(kInternal, fmt::format("identity.create: {}", answer.error()));
  const cbor::Value& created = answer.value();
  auto uid = cbor_map_bytes(created, "uid");
  if (!created.is_map() || !uid) return reply.error(kInternal, "identity.create: response missing uid");
  auto data = cbor_map_bytes(created, "data");
  if (!data) return reply.error(kInternal, "identity.create: response missing data");

  document::SyncItem entry;
  entry.hash = document::sha256_digest(*data);
  entry.data = std::move(*data);
  entry.time = static_cast<std::int64_t>(now_millis());
  entry.signatures = decode_signed(created.find("signed"));

  if (ctx.identity_made_in_core) ctx.identity_made_in_core();
  auto outcome = document::inject(*ctx.services->store, entry, *uid);
  if (!outcome) return reply.error(kInternal, fmt::format("identity.create inject: {}", outcome.error().display()));
  // A genesis the store refused is not a created identity for the user: the
  // reason goes back instead of the success answer.
  using Kind = document::InjectOutcome::Kind;
  switch (outcome.value().kind) {
    case Kind::Rejected:
      return reply.error(kInternal, fmt::format("identity.create inject: {}", outcome.value().reason));
    case Kind::UnknownSigner:
      return reply.error(kInternal, "identity.create inject: unknown signer");
    case Kind::Applied:
    case Kind::AlreadyKnown:
      break;
  }
  forget_pending_create(ctx.services->state_dir);
  cbor::Map out;
  out.emplace_back(cbor::Value::text("hash"), cbor::Value::text(hex_encode(*uid)));
  out.emplace_back(cbor::Value::text("uid"), cbor::Value::bytes(std::move(*uid)));
  reply.ok(cbor::Value::map(std::move(out)));
}

}  // namespace

void register_identity_create(sdk::RpcServer& server, const SharedContext& ctx) {
  register_task(server, "identity.create", ctx, identity_create_body);
}

}  // namespace velk::dashboard
