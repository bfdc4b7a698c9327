/*
 * Answers the RPC calls that list, add and remove relays. Add and remove read argument 0 as an
 * endpoint text, change the running relay service, then the remembered endpoints, save the
 * configuration and acknowledge last. The list call sends one map per relay client. When
 * read_endpoint() returns false it has already sent an error, so the caller must return without a
 * second answer.
 */
#include "velk/core/relay/relay_ops.h"

#include <cstdio>
#include <string>
#include <vector>

#include "../ops/op_support.h"
#include "velk/core/cbor.h"
#include "velk/core/config.h"
#include "velk/core/core.h"
#include "velk/core/net/transport_address.h"
#include "velk/core/relay/relay_client.h"

namespace velk_relay_ops {

using namespace velk_ops;

namespace {

constexpr size_t kListLimit = 16384;
// Longest text accepted; the buffers add one byte for the terminator.
constexpr size_t kMaxEndpointText = 255;
constexpr int kErrArgs = 306;
constexpr const char* kExample = "127.0.0.1:40000";

// Null while the core runs with the do-nothing relay service.
velk_relay_client_list* list_of(const velk_rpc_server_req* req) {
  return dynamic_cast<velk_relay_client_list*>(core_of(req)->services.relays.get());
}

// Argument 0 as an endpoint text; false after answering 306. `verb` is
// "add" or "remove".
bool read_endpoint(velk_rpc_server_req* req, const uint8_t* args, size_t length, const char* verb,
                   char (&out)[kMaxEndpointText + 1]) {
  velk_cbor_reader r;
  velk_cbor_value v;
  // A missing argument and one of the wrong type get different messages under the same code.
  if (velk_cbor_array_item(&r, args, length, 0, &v) != 0 || velk_cbor_type(&v) == VELK_CBOR_TYPE_INVALID) {
    std::string msg = std::string("Could not ") + verb + " relay. Missing parameter 0.";
    velk_rpc_server_error(req, kErrArgs, msg.c_str());
    return false;
  }
  if (velk_cbor_type(&v) != VELK_CBOR_TYPE_TEXT) {
    std::string msg = std::string("Could not ") + verb + " relay. Expecting string parameter host: " + kExample + ".";
    velk_rpc_server_error(req, kErrArgs, msg.c_str());
    return false;
  }
  if (velk_cbor_copy_string(&v, out, sizeof out, nullptr) != 0) {
    velk_rpc_server_error(req, kErrArgs, "Could not read relay address string.");
    return false;
  }
  return true;
}

}  // namespace

// Without a real client list the loop is skipped and the answer is an empty array, not an error.
void relay_list(velk_rpc_server_req* req, const uint8_t*, size_t) {
  std::vector<uint8_t> buffer(kListLimit);
  velk_cbor_writer w;
  velk_cbor_writer_init_bare(&w, buffer.data(), buffer.size());
  velk_cbor_root_array(&w);
  if (velk_relay_client_list* list = list_of(req)) {
    for (const velk_relay_client& client : list->clients()) {
      velk_cbor_open_map_item(&w);
      velk_cbor_append_string(&w, "host", client.endpoint().c_str());
      velk_cbor_append_bool(&w, "connected", client.state == VELK_RELAY_CONNECTED);
      velk_cbor_append_string(&w, "state", velk_relay_state_name(client.state));
      velk_cbor_append_bytes(&w, "uid", client.uid.data(), client.uid.size());
      // What the relay answered, for telling registrations apart.
      if (client.state == VELK_RELAY_CONNECTED) {
        velk_cbor_append_bytes(&w, "sessionId", client.session_id.data(), client.session_id.size());
      }
      velk_cbor_close_map(&w);
    }
  }
  size_t n = velk_cbor_writer_finish(&w);
  // A length of 0 means the writer failed; an error is sent so that the caller still gets an
  // answer.
  if (n == 0) {
    velk_rpc_server_error(req, 305, "Failed writing cbor.");
    return;
  }
  velk_rpc_server_send_ack(req, buffer.data(), n);
}

void relay_add(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  char endpoint[kMaxEndpointText + 1];
  if (!read_endpoint(req, args, length, "add", endpoint)) return;
  velk_core* core = core_of(req);
  // Only lists the clients; their connections are attempted later from the timer. The true sent
  // below therefore does not say that the relay can be reached.
  core->services.relays->add(endpoint);
  uint8_t address[4];
  uint16_t port = 0;
  // Parsed again here because add() takes the text and returns nothing, while the configuration
  // stores address and port.
  if (velk_parse_address(endpoint, sizeof endpoint, address, &port) == 0) {
    velk_core_remember_relay_endpoint(core, address, port);
  }
  // Saved before the answer, so an app that got it finds the file written.
  velk_core_config_save(core);
  ack_bool(req, true);
}

void relay_remove(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  char endpoint[kMaxEndpointText + 1];
  if (!read_endpoint(req, args, length, "remove", endpoint)) return;
  velk_core* core = core_of(req);
  uint8_t address[4];
  uint16_t port = 0;
  int removed = 0;
  // A text whose address or port does not parse matches no client.
  if (velk_parse_address(endpoint, sizeof endpoint, address, &port) == 0) {
    // With the do-nothing service nothing is removed and the answer is false, yet the endpoint is
    // still forgotten.
    if (velk_relay_client_list* list = list_of(req)) removed = list->remove(address, port);
    velk_core_forget_relay_endpoint(core, address, port);
  }
  velk_core_config_save(core);
  // True when at least one client went: a relay that served two identities counts 2, an unknown
  // one 0.
  ack_bool(req, removed > 0);
}

}  // namespace velk_relay_ops
