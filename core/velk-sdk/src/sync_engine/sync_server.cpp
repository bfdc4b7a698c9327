/*
 * Answers other peers' sync requests: it registers four RPC methods on one protocol's server and
 * returns the engine whose store they read. "signals" replies directly in its handler, while the
 * three document methods go through a request pool keyed by session. There a job turns the session
 * into a peer address, and the method's body decodes the arguments, collects log entries that peer
 * may see and replies with as many as the budget allows. Optional arguments that are missing or
 * malformed fall back to defaults, but a bad root, type or uid is answered with 400.
 */
#include "velk/sdk/sync_engine/sync_server.h"

#include <fmt/format.h>

#include <cstdio>
#include <limits>

#include "sync_collect.h"
#include "velk/document/store_ops/visibility.h"
#include "velk/sdk/sync/sync_items.h"
#include "velk/sdk/sync_engine/reply_budget.h"
#include "velk/sdk/sync_engine/request_pool.h"
#include "velk/sdk/sync_engine/sync_log.h"

namespace velk::sdk {

namespace {

using Entries = std::vector<sync::LogEntry>;
constexpr const char* kPeerSessionsPoisoned = "peer sessions poisoned";
// The answer to a request past its peer's queue.
constexpr int64_t kBusyCode = 503;
constexpr const char* kBusyText = "busy";
// The answer to a "signals" request past the bound of open ones.
constexpr int64_t kTooManySignalsCode = 429;
constexpr const char* kTooManySignalsText = "too many subscriptions";

void print_server_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// An integer from 0 to 2^64 - 1, else nothing.
std::optional<uint64_t> unsigned_arg(const cbor::Value* v) {
  if (v == nullptr || !v->is_integer()) return std::nullopt;
  const auto i = v->as_integer();
  // The range is checked before the cast: -1 would otherwise turn into 2^64 - 1 and pass as a huge
  // limit or cursor.
  if (i < 0 || i > static_cast<cbor::Integer>(std::numeric_limits<uint64_t>::max())) return std::nullopt;
  return static_cast<uint64_t>(i);
}

// Cursors are milliseconds; one past the signed range would read as
// negative (everything), so it is held at the largest signed value.
int64_t cursor_arg(const cbor::Value* v) {
  // A cursor that is absent, negative or not an integer counts as 0.
  const auto u = unsigned_arg(v).value_or(0);
  return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(u);
}

// The result points into `args` and is valid only while that lives; null stands for a short array
// as well as for no array, so callers need one check for both.
const cbor::Value* element(const cbor::Value& args, std::size_t i) {
  if (!args.is_array() || args.as_array().size() <= i) return nullptr;
  return &args.as_array()[i];
}

std::vector<std::string> discover_types(const cbor::Value* opts) {
  std::vector<std::string> types;
  if (opts == nullptr || !opts->is_map()) return types;
  for (const auto& [k, v] : opts->as_map()) {
    if (!k.is_text() || k.as_text() != "types" || !v.is_array()) continue;
    for (const auto& t : v.as_array()) {
      if (t.is_text()) types.push_back(t.as_text());
    }
    // The first "types" key holding an array decides. One holding something else is passed over
    // and the search goes on.
    break;
  }
  return types;
}

// There is no early exit, so the last of repeated keys wins. A negative limit leaves the limit
// unset, which collect_tree takes as unlimited, while a limit of 0 is kept and gives an empty
// answer.
PullOptions pull_options(const cbor::Value* opts) {
  PullOptions out;
  if (opts == nullptr || !opts->is_map()) return out;
  for (const auto& [k, v] : opts->as_map()) {
    if (!k.is_text()) continue;
    if (k.as_text() == "limit" && v.is_integer()) out.limit = unsigned_arg(&v);
    if (k.as_text() == "type" && v.is_text()) out.type = v.as_text();
  }
  return out;
}

// A store failure reaches the peer as an empty list.
Entries or_empty(Result<Entries, std::string> r) { return r ? std::move(r).value() : Entries{}; }

// Gives two digits per byte, so 8 bytes show as 16 digits; a shorter value is shown whole.
std::string hex_prefix(const Bytes& b, std::size_t bytes) {
  return hex_encode(Bytes(b.begin(), b.begin() + std::min(bytes, b.size())));
}

// Copied into each document handler. The copies share one pool through the shared pointers, so a
// session's discover, pull and find requests wait in the same queue and count against the same
// bound.
class Operations {
 public:
  Operations(std::shared_ptr<SyncEngine> engine, std::shared_ptr<PeerSessions> peers)
      : engine_(std::move(engine)), peers_(std::move(peers)), pool_(std::make_shared<RequestPool>()) {}

  // Runs `body` with the request's peer on the served-request pool; the
  // handler itself returns at once. A request that the pool cannot take is
  // answered busy.
  template <typename Body>
  void serve(RpcRequest request, Reply reply, bool announce_unknown, Body body) const {
    // Read before the call below: that same call moves `request` into the job, and the order in
    // which arguments are evaluated is not fixed.
    const uint64_t session = request.session;
    // The job takes `reply` with it and is dropped when the pool refuses it, so a second handle is
    // needed to answer busy.
    const Reply busy = reply;
    const auto submitted = pool_->submit(
        session, [engine = engine_, peers = peers_, request = std::move(request), reply = std::move(reply),
                  announce_unknown, body]() {
          // The peer is looked up when the job runs, not when it is queued: a session removed
          // while its request waited gets 403. The address is copied out so that the table's lock
          // is not held during the store reads.
          std::optional<PeerAddress> peer;
          {
            auto table = peers->lock_or_panic(kPeerSessionsPoisoned);
            if (auto it = table->find(request.session); it != table->end()) peer = it->second;
          }
          if (!peer) {
            if (announce_unknown) {
              print_server_line(fmt::format("[sync] discover: unknown session {}", request.session));
            }
            reply.error(403, "unknown session");
            return;
          }
          body(*engine->store(), *peer, request.args, reply);
        });
    // Covers both a full queue and a pool that could start no worker. Once queued, the job does
    // the answering.
    if (submitted != RequestPool::Submitted::Queued) busy.error(kBusyCode, kBusyText);
  }

 private:
  std::shared_ptr<SyncEngine> engine_;
  std::shared_ptr<PeerSessions> peers_;
  std::shared_ptr<RequestPool> pool_;
};

void discover(const document::DocumentStore& store, const PeerAddress& peer,
              const cbor::Value& args, const Reply& reply) {
  const int64_t since = cursor_arg(element(args, 0));
  const auto types = discover_types(element(args, 1));
  // Only what one reply can hold is read: the peer asks again from where it
  // ends, and a page that read the whole store made bulk sync quadratic.
  const auto entries =
      document::discover_entries(store, peer.ruid, peer.luid, since, types, kSyncReplyBudget);
  // May send fewer entries than were read: the cut falls where the entry cursor changes, and a
  // first group over the budget goes whole. The log line below counts what is sent.
  cbor::Value items = encode_fitting_items(entries);
  if (sync_log_enabled()) {
    print_server_line(fmt::format("[sync] discover from {} since={} → {} items", hex_prefix(peer.ruid, 8),
                           since, items.is_array() ? items.as_array().size() : 0));
  }
  reply.ok(std::move(items));
}

void pull(const document::DocumentStore& store, const PeerAddress& peer, const cbor::Value& args,
          const Reply& reply) {
  if (!args.is_array()) return reply.error(400, "args must be array");
  const auto* root_arg = element(args, 0);
  std::optional<document::Hash> root;
  // The root stays unset for a missing or non-bytes argument too, so one check below answers each
  // of these cases.
  if (root_arg != nullptr && root_arg->is_bytes()) root = document::Hash::from_bytes(root_arg->as_bytes());
  if (!root) return reply.error(400, "expected [root: 32 bytes, since?, opts?]");
  const int64_t since = cursor_arg(element(args, 1));
  // A root hidden from the peer, one not stored here and a failed store read all give the same
  // empty list, so the answer does not tell them apart.
  const auto entries = or_empty(collect_tree(store, peer, *root, since, pull_options(element(args, 2))));
  cbor::Value items = encode_fitting_items(entries);
  // Pulls that find nothing are not logged.
  if (sync_log_enabled() && !entries.empty()) {
    print_server_line(fmt::format("[sync] pull root={} since={} → {} items", root->hex().substr(0, 12),
                           since, items.is_array() ? items.as_array().size() : 0));
  }
  reply.ok(std::move(items));
}

void find(const document::DocumentStore& store, const PeerAddress& peer, const cbor::Value& args,
          const Reply& reply) {
  if (!args.is_array()) return reply.error(400, "args must be array");
  const auto* type = element(args, 0);
  if (type == nullptr || !type->is_text()) {
    return reply.error(400, "expected [type: string, uid: bytes, since?]");
  }
  const auto* uid = element(args, 1);
  if (uid == nullptr || !uid->is_bytes()) return reply.error(400, "expected [type, uid: bytes, since?]");
  const int64_t since = cursor_arg(element(args, 2));
  const auto entries = or_empty(collect_found(store, peer, type->as_text(), uid->as_bytes(), since));
  // collect_found takes no limit and reads the document's whole log after `since`, so this cut is
  // what bounds the reply.
  reply.ok(encode_fitting_items(entries));
}

}  // namespace

std::shared_ptr<SyncEngine> SyncServer::register_methods(
    SyncLoopState& loop, const std::string& protocol,
    std::shared_ptr<document::DocumentStore> store, SyncEngineOptions options,
    std::shared_ptr<PeerSessions> peer_sessions) {
  // The store moves into the engine here; the handlers reach it through the engine, which their
  // copies of `ops` keep alive.
  auto engine = SyncEngine::create(std::move(store), std::move(options));
  auto server = loop.server_for(protocol);
  const Operations ops(engine, std::move(peer_sessions));

  // A peer needs one subscription per link; every one that stays open is
  // sent every local change, so a few are all a peer may hold.
  server->register_method("signals", [weak = std::weak_ptr<RpcServer>(server)](RpcRequest request, Reply reply) {
    // The server holds this handler, so capturing a strong pointer to it would make a cycle that
    // keeps it from being freed. With the server gone, the bound is not checked.
    auto held = weak.lock();
    if (held && held->open_requests(request.session, "signals") > kMaxSignalsPerPeer) {
      return reply.error(kTooManySignalsCode, kTooManySignalsText);
    }
    reply.signal(cbor::Value::array({cbor::Value::text("ok")}));
  });
  // Of the three document methods, this one alone asks for a log line when the session is unknown.
  server->register_method("document.discover", [ops](RpcRequest request, Reply reply) {
    ops.serve(std::move(request), std::move(reply), true, discover);
  });
  server->register_method("document.pull", [ops](RpcRequest request, Reply reply) {
    ops.serve(std::move(request), std::move(reply), false, pull);
  });
  server->register_method("document.find", [ops](RpcRequest request, Reply reply) {
    ops.serve(std::move(request), std::move(reply), false, find);
  });
  return engine;
}

}  // namespace velk::sdk
