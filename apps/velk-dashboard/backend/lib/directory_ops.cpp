/*
 * Offers the directory to the dashboard as RPC methods. Apart from the status, which is answered
 * at once, a handler checks its arguments, copies what it needs and hands the rest to a job, as
 * the job waits on the directory and in some cases on the core. Publishing and unpublishing take a
 * time from the directory, have the core sign with it and send the signed result on. Errors travel
 * up as text and become a reply in one place.
 */
#include "velk/dashboard/directory_ops.h"

#include "velk/dashboard/core_call.h"
#include "velk/dashboard/directory/directory_format.h"
#include "velk/sdk/app.h"

namespace velk::dashboard {

namespace {

namespace wire = directory;
using Client = std::shared_ptr<directory::DirectoryClient>;
using Outcome = Result<cbor::Value, std::string>;

cbor::Value text(const char* s) { return cbor::Value::text(s); }

// A new reference to the core connection, taken under the app mutex and
// released before any call, so these jobs never wait on other core calls.
Result<std::shared_ptr<sdk::RpcClient>, std::string> core_client(const directory::DirectoryClient& client) {
  if (!client.kernel()) return err(std::string(kNoKernel));
  auto guard = client.kernel()->lock();
  if (!guard) return err(std::string(kAppMutexPoisoned));
  if (!*guard.value()) return err(std::string(kNoKernel));
  return (*guard.value())->rpc();
}

// The label, not the operation, leads the error text. A failed identity.contact.request.send gives
// "contact.request.send: ..." here, and the reply reads "directory.friendRequest:
// contact.request.send: ...".
Outcome call(sdk::RpcClient& rpc, const char* op, cbor::Value args, const char* label) {
  auto reply = rpc.request(op, std::move(args));
  if (!reply) return err(std::string(label) + ": " + reply.error().message());
  return std::move(reply).value();
}

// The directory's own clock goes into the claims, so a wrong clock on this device does not spoil a
// timestamp.
Result<std::int64_t, std::string> directory_time(const directory::DirectoryClient& client) {
  auto t = client.rpc()->request_i64(wire::kOpTime, cbor::Value::array());
  if (!t) return err(t.error().message());
  return *t;
}

// Wraps the encoding as a byte string, so that the very bytes that were signed are the ones sent
// on. Encoding the value a second time for sending would rely on both encodings being identical.
Outcome encoded(cbor::Value value) {
  auto bytes = sdk::encode_cbor(value);
  if (!bytes) return err(bytes.error());
  return cbor::Value::bytes(std::move(bytes).value());
}

// The entries keep the order they are written in, and so does the encoded claim. The values are
// copied, as an initializer list gives only const access.
cbor::Value claim_map(std::initializer_list<std::pair<const char*, cbor::Value>> entries) {
  cbor::Map map;
  for (const auto& [k, v] : entries) map.emplace_back(text(k), v);
  return cbor::Value::map(std::move(map));
}

// The export signed together with the directory's time, so the directory
// can refuse an old publication sent again under a fresh time.
Outcome publish(const directory::DirectoryClient& client, const Bytes& uid, const std::optional<cbor::Value>& meta) {
  auto core = core_client(client);
  if (!core) return err(core.error());
  auto exported = call(**core, "identity.export", cbor::Value::array({cbor::Value::bytes(uid)}), "identity.export");
  if (!exported) return exported;
  // The meta has to go in before the encoding, so that the signature covers it. An export that is
  // not a map is published without it.
  if (meta && exported->is_map()) exported->as_map().emplace_back(text(wire::kMeta), *meta);
  auto data = encoded(*exported);
  if (!data) return data;
  auto now = directory_time(client);
  if (!now) return err(now.error());
  auto claim = encoded(claim_map({{wire::kUid, cbor::Value::bytes(uid)}, {wire::kTimestamp, cbor::Value::integer(*now)}}));
  if (!claim) return claim;
  auto sign = call(**core, "identity.sign", cbor::Value::array({cbor::Value::bytes(uid), *data, *claim}),
                   "identity.sign");
  if (!sign) return sign;
  // Pairs the sign reply with the same data bytes the core was given. The claim was an argument of
  // that signing too, so the directory gets it unchanged next to the payload.
  auto payload = sdk::signed_from_sign_reply(data->as_bytes(), *sign);
  if (!payload) return err(payload.error());
  auto published = client.rpc()->request(wire::kOpPublish, cbor::Value::array({*payload, *claim}));
  if (!published) return err(published.error().message());
  return std::move(published).value();
}

// Here the claim is itself the signed data, where a publication signs the export together with a
// claim. It names the operation, so the signature says what was asked for, and the uid travels
// beside it as a plain argument.
Outcome unpublish(const directory::DirectoryClient& client, const Bytes& uid) {
  auto core = core_client(client);
  if (!core) return err(core.error());
  auto now = directory_time(client);
  if (!now) return err(now.error());
  auto claim = encoded(
      claim_map({{wire::kClaimOp, text(wire::kOpUnpublish)}, {wire::kTimestamp, cbor::Value::integer(*now)}}));
  if (!claim) return claim;
  auto sign = call(**core, "identity.sign", cbor::Value::array({cbor::Value::bytes(uid), *claim}), "identity.sign");
  if (!sign) return sign;
  auto payload = sdk::signed_from_sign_reply(claim->as_bytes(), *sign);
  if (!payload) return err(payload.error());
  auto done = client.rpc()->request(wire::kOpUnpublish, cbor::Value::array({cbor::Value::bytes(uid), *payload}));
  if (!done) return err(done.error().message());
  return cbor::Value::boolean(true);
}

// The certificate is taken from the entry and encoded before the core is asked for, so an entry
// without one fails with no core call made. The uid is the identity the core sends the request
// for.
Outcome friend_request(const directory::DirectoryClient& client, const Bytes& uid, const cbor::Value& entry) {
  const cbor::Value* cert = cbor_map_get(entry, wire::kCert);
  if (cert == nullptr) return err(std::string("entry: missing cert"));
  auto certificate = encoded(*cert);
  if (!certificate) return certificate;
  auto core = core_client(client);
  if (!core) return err(core.error());
  return call(**core, "identity.contact.request.send", cbor::Value::array({cbor::Value::bytes(uid), *certificate}),
              "contact.request.send");
}

// Runs `job` on the blocking pool and answers with its outcome, failures
// as 500 "{name}: {text}".
void answer_from_job(const SharedContext& ctx, std::string name, sdk::Reply reply, std::function<Outcome()> job) {
  ctx->spawn([name = std::move(name), reply = std::move(reply), job = std::move(job)] {
    Outcome outcome = job();
    if (outcome) {
      reply.ok(std::move(outcome).value());
    } else {
      reply.error(kInternal, name + ": " + outcome.error());
    }
  });
}

// On false the error has already been sent, so the caller must return without using the reply
// again.
bool args_array(const sdk::RpcRequest& request, const sdk::Reply& reply) {
  if (request.args.is_array()) return true;
  reply.error(kBadRequest, kArgsMustBeArray);
  return false;
}

}  // namespace

// Each handler holds its own reference to the client, which therefore lives at least as long as
// the methods stay registered. Whether the directory is on this machine is settled by the caller
// and does not change afterwards.
void register_directory_ops(sdk::RpcServer& server, const SharedContext& ctx, Client client, bool on_this_machine) {
  server.register_method("directory.status", [client, on_this_machine](sdk::RpcRequest, sdk::Reply reply) {
    reply.ok(claim_map({{"connected", cbor::Value::boolean(client->connected())},
                        {"onThisMachine", cbor::Value::boolean(on_this_machine)}}));
  });
  server.register_method("directory.time", [ctx, client](sdk::RpcRequest, sdk::Reply reply) {
    answer_from_job(ctx, "directory.time", std::move(reply), [client]() -> Outcome {
      auto t = directory_time(*client);
      if (!t) return err(t.error());
      return cbor::Value::integer(*t);
    });
  });
  server.register_method("directory.find", [ctx, client](sdk::RpcRequest request, sdk::Reply reply) {
    if (!args_array(request, reply)) return;
    // Checked before the job is made, because the job reads element 0 directly.
    if (request.args.as_array().empty()) {
      reply.error(kBadRequest, "missing arg 0 (search)");
      return;
    }
    // The search value is copied into the job, which can outlive the request, and reaches the
    // directory as the caller gave it.
    answer_from_job(ctx, "directory.find", std::move(reply), [client, search = request.args.as_array()[0]]() -> Outcome {
      auto found = client->rpc()->request(wire::kOpFind, cbor::Value::array({search}));
      if (!found) return err(found.error().message());
      return std::move(found).value();
    });
  });
  server.register_method("directory.publish", [ctx, client](sdk::RpcRequest request, sdk::Reply reply) {
    if (!args_array(request, reply)) return;
    auto uid = arg_bytes(request.args, 0, "uid");
    if (!uid) {
      reply.error(kBadRequest, uid.error());
      return;
    }
    std::optional<cbor::Value> meta;
    // Presence alone decides: [uid] publishes without a meta, while [uid, null] publishes one
    // whose value is null.
    if (request.args.as_array().size() > 1) meta = request.args.as_array()[1];
    answer_from_job(ctx, "directory.publish", std::move(reply),
                    [client, uid = *uid, meta] { return publish(*client, uid, meta); });
  });
  server.register_method("directory.unpublish", [ctx, client](sdk::RpcRequest request, sdk::Reply reply) {
    if (!args_array(request, reply)) return;
    auto uid = arg_bytes(request.args, 0, "uid");
    if (!uid) {
      reply.error(kBadRequest, uid.error());
      return;
    }
    answer_from_job(ctx, "directory.unpublish", std::move(reply), [client, uid = *uid] { return unpublish(*client, uid); });
  });
  server.register_method("directory.remove", [ctx, client](sdk::RpcRequest request, sdk::Reply reply) {
    if (!args_array(request, reply)) return;
    auto id = arg_string(request.args, 0, "id");
    if (!id) {
      reply.error(kBadRequest, id.error());
      return;
    }
    answer_from_job(ctx, "directory.remove", std::move(reply), [client, id = *id]() -> Outcome {
      auto done = client->rpc()->request(wire::kOpRemove, cbor::Value::array({cbor::Value::text(id)}));
      if (!done) return err(done.error().message());
      return cbor::Value::boolean(true);
    });
  });
  server.register_method("directory.friendRequest", [ctx, client](sdk::RpcRequest request, sdk::Reply reply) {
    if (!args_array(request, reply)) return;
    auto uid = arg_bytes(request.args, 0, "uid");
    if (!uid) {
      reply.error(kBadRequest, uid.error());
      return;
    }
    // With an array of one element, [uid], there is no entry to read at index 1 below.
    if (request.args.as_array().size() < 2) {
      reply.error(kBadRequest, "missing arg 1 (entry)");
      return;
    }
    answer_from_job(ctx, "directory.friendRequest", std::move(reply),
                    [client, uid = *uid, entry = request.args.as_array()[1]] {
                      return friend_request(*client, uid, entry);
                    });
  });
}

}  // namespace velk::dashboard
