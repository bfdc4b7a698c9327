// The DHT operations: start and bootstrap, status, node searches and the
// mutable items this core holds for others.
#include <string>
#include <vector>

#include "app_ops.h"
#include "velk/core/cbor.h"
#include "velk/core/core.h"
#include "velk/core/platform.h"

namespace velk_app_ops {

namespace {

// Malformed arguments are answered with 307; a DHT that is not usable, or a reply that cannot be
// written, with 500.
constexpr int kErrArgs = 307;
constexpr int kErrDht = 500;
constexpr size_t kHostMax = 255;

// The switch has no default, which lets the compiler warn when a state is added without a name.
// The last return catches a value outside the enum.
const char* state_name(velk_dht_state state) {
  switch (state) {
    case velk_dht_state::uninit: return "uninit";
    case velk_dht_state::starting: return "starting";
    case velk_dht_state::bootstrapping: return "bootstrapping";
    case velk_dht_state::ready: return "ready";
    case velk_dht_state::error: return "error";
  }
  return "unknown";
}

// Needs services.dht to be set, as the pointer is dereferenced unchecked. Whether the DHT has been
// started is a separate question, answered by running().
velk_dht& dht_of(velk_rpc_server_req* req) { return *core_of(req)->services.dht; }

}  // namespace

void dht_bootstrap(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  std::optional<std::string_view> host_text = arg_text(args, length, 0);
  if (!host_text) {
    velk_rpc_server_error(req, kErrArgs, "Argument 0 (host) must be string.");
    return;
  }
  if (host_text->size() > kHostMax) {
    velk_rpc_server_error(req, kErrArgs, "Failed to read host string.");
    return;
  }
  // The view need not end in a zero byte, and bootstrap takes a C string, so the host is copied
  // into an owned string.
  std::string host(*host_text);
  std::optional<__int128> port = arg_int(args, length, 1);
  if (!port) {
    velk_rpc_server_error(req, kErrArgs, "Argument 1 (port) must be int.");
    return;
  }
  // Checked while the number is still wide. Narrowed first, 65536 would turn into port 0 and 65537
  // into port 1.
  if (*port < 1 || *port > 65535) {
    velk_rpc_server_error(req, kErrArgs, "Invalid port number.");
    return;
  }
  velk_dht& dht = dht_of(req);
  // Only the first call starts the DHT; a later one bootstraps the running instance from a further
  // host.
  if (!dht.running() && dht.init(0) < 0) {
    velk_rpc_server_error(req, kErrDht, "Failed to initialize DHT.");
    return;
  }
  uint8_t buffer[32];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  // A bootstrap that fails at once is an ordinary reply with success false, not an RPC error.
  velk_cbor_append_bool(&w, "success", dht.bootstrap(host.c_str(), static_cast<uint16_t>(*port)) == 0);
  ack_writer(req, &w, kErrDht, "Internal error");
}

void dht_status(velk_rpc_server_req* req, const uint8_t*, size_t) {
  // No readiness test here, unlike announce and search: a caller must be able to ask for the state
  // while the DHT is still starting or has failed.
  const velk_dht& dht = dht_of(req);
  velk_dht_counts counts = dht.counts();
  uint8_t buffer[128];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  velk_cbor_append_string(&w, "state", state_name(dht.state()));
  velk_cbor_append_int(&w, "goodNodes", counts.good);
  velk_cbor_append_int(&w, "dubiousNodes", counts.dubious);
  velk_cbor_append_int(&w, "cachedNodes", counts.cached);
  ack_writer(req, &w, kErrDht, "Internal error");
}

// Answers 500 and false unless the DHT runs and is ready.
static bool dht_ready(velk_rpc_server_req* req) {
  const velk_dht& dht = dht_of(req);
  // Asked before the state, so that a DHT never started gets a different message from one still on
  // its way to ready.
  if (!dht.running()) {
    velk_rpc_server_error(req, kErrDht, "DHT not initialized.");
    return false;
  }
  if (dht.state() != velk_dht_state::ready) {
    velk_rpc_server_error(req, kErrDht, "DHT not ready.");
    return false;
  }
  return true;
}

void dht_announce(velk_rpc_server_req* req, const uint8_t*, size_t) {
  if (!dht_ready(req)) return;
  int announced = dht_of(req).announce();
  uint8_t buffer[48];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  // Success needs at least one announcement. A result of 3 gives true and 3, 0 gives false and 0,
  // and a negative failure code gives false with the count raised to 0.
  velk_cbor_append_bool(&w, "success", announced > 0);
  velk_cbor_append_int(&w, "announced", announced < 0 ? 0 : announced);
  ack_writer(req, &w, kErrDht, "Internal error");
}

void dht_search(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  // Comes before the argument check, so a bad id sent to a DHT that is not ready is answered with
  // 500, not 307.
  if (!dht_ready(req)) return;
  velk_dht& dht = dht_of(req);
  velk_id32 id{};
  // Both failures carry the same code and differ only in the text; the id is used only after ok.
  switch (arg_bytes(args, length, 0, id.data(), id.size())) {
    case arg_state::missing_or_wrong_type:
      velk_rpc_server_error(req, kErrArgs, "Argument 0 (signerId) must be Buffer.");
      return;
    case arg_state::wrong_size:
      velk_rpc_server_error(req, kErrArgs, "Argument 0 (signerId) must be Buffer(32).");
      return;
    case arg_state::ok:
      break;
  }
  uint8_t buffer[32];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  velk_cbor_append_bool(&w, "success", dht.search(id) == 0);
  ack_writer(req, &w, kErrDht, "Internal error");
}

void dht_mutable_list(velk_rpc_server_req* req, const uint8_t*, size_t) {
  std::vector<velk_dht_stored_item> items = dht_of(req).mutable_items();
  // An item with a 32-byte target needs about 81 bytes: 41 for target, 13 for seq, 13 for blobLen
  // and 14 for time, keys included. The 96 leaves room for the map framing, but hardly for another
  // field.
  std::vector<uint8_t> buffer(64 + items.size() * 96);
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer.data(), buffer.size());
  velk_cbor_append_int(&w, "count", static_cast<int32_t>(items.size()));
  velk_cbor_open_array(&w, "items");
  for (const velk_dht_stored_item& item : items) {
    velk_cbor_open_map_item(&w);
    velk_cbor_append_bytes(&w, "target", item.target.data(), item.target.size());
    velk_cbor_append_int64(&w, "seq", static_cast<int64_t>(item.seq));
    velk_cbor_append_int(&w, "blobLen", static_cast<int32_t>(item.blob_length));
    velk_cbor_append_int64(&w, "time", item.stored);
    velk_cbor_close_map(&w);
  }
  velk_cbor_close_array(&w);
  ack_writer(req, &w, kErrDht, "Internal error");
}

}  // namespace velk_app_ops
