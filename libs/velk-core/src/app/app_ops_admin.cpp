// The admin-request channel: any app asks (admin.request), admin apps list
// (admin.requests) and answer (admin.response).
#include <cstring>
#include <string>
#include <vector>

#include "app_ops.h"
#include "velk/core/app/app_admin_requests.h"
#include "velk/core/app/app_registry.h"
#include "velk/core/app/app_rpc.h"
#include "velk/core/cbor.h"

namespace velk_app_ops {

namespace {

// Beside its access map, what one listed request takes at most.
constexpr size_t kListedRequestSize = 192;
constexpr size_t kTypeMax = 31;
constexpr size_t kMessageMax = 255;

// Used for both the signal and the list, so an admin app sees the same fields in either. The
// caller must have opened the map. The access value is already encoded CBOR and goes in unchanged.
void encode_request(velk_cbor_writer* w, const velk_admin_request& r) {
  velk_cbor_append_int64(w, "id", r.id);
  velk_cbor_append_bytes(w, "appId", r.app_id, 32);
  velk_cbor_append_string(w, "requestType", r.request_type);
  velk_cbor_append_string(w, "appName", r.app_name);
  if (!r.access.empty()) velk_cbor_append_raw(w, "access", r.access.data(), r.access.size());
}

// Cuts a text to at most max bytes without splitting a UTF-8 sequence.
std::string clip_utf8(std::string text, size_t max) {
  if (text.size() <= max) return text;
  // This is the first byte to be dropped. If it continues a character, the cut moves back to that
  // character's lead byte: with a limit of 255 and a two-byte letter at 254 and 255, the result
  // has 254 bytes.
  size_t end = max;
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

}  // namespace

void admin_request(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  if (req->app == nullptr) {
    velk_rpc_server_error(req, 500, "App context not found");
    return;
  }
  auto type = arg(args, length, 0);
  if (!type || !velk_walk::text(*type)) {
    velk_rpc_server_error(req, 400, "Argument 0 (type) must be string");
    return;
  }
  velk_admin_request r{};
  size_t type_length = 0;
  if (!text_at_most(*type, r.request_type, kTypeMax, &type_length) || type_length == 0) {
    velk_rpc_server_error(req, 400, "Invalid type length");
    return;
  }
  auto access = arg(args, length, 1);
  // A second argument that is not a map is ignored, and the request goes on without an access
  // value.
  if (access && velk_walk::is(*access, velk_walk::Major::Map)) {
    if (auto raw = raw_item(*access)) r.access.assign(raw->begin(), raw->end());
  }
  if (r.access.size() > kVelkAdminAccessMax) {
    velk_rpc_server_error(req, 400, "Argument 1 (access) too large");
    return;
  }
  // Asked before an id is taken or anything is stored, so a refused request leaves no trace in the
  // list.
  switch (velk_admin_request_room_for(req->app->wsid)) {
    case velk_admin_request_room::yes:
      break;
    case velk_admin_request_room::app_full:
      velk_rpc_server_error(req, 429, "Too many requests waiting from this app");
      return;
    case velk_admin_request_room::all_full:
      velk_rpc_server_error(req, 503, "Too many admin requests waiting");
      return;
  }
  r.id = velk_admin_request_next_id();
  memcpy(r.app_id, req->app->wsid, 32);
  memcpy(r.app_name, req->app->name, sizeof r.app_name);
  velk_admin_requests().push_back(r);

  // The access map is the only part without a small fixed limit, so its size is added to the
  // allowance for the rest.
  std::vector<uint8_t> signal(256 + r.access.size());
  velk_cbor_writer w;
  velk_cbor_writer_init_bare(&w, signal.data(), signal.size());
  velk_cbor_root_array(&w);
  velk_cbor_append_text_item(&w, "admin.request");
  velk_cbor_open_map_item(&w);
  encode_request(&w, r);
  size_t n = velk_cbor_writer_finish(&w);
  // The request is already in the list, so if the signal cannot be encoded, admins can still find
  // it through admin.requests.
  if (n > 0) velk_core_signal_admins_value(core_of(req), signal.data(), n, nullptr);

  uint8_t reply[32];
  velk_cbor_writer_init(&w, reply, sizeof reply);
  velk_cbor_append_int64(&w, "id", r.id);
  velk_rpc_server_send_ack(req, reply, velk_cbor_writer_finish(&w));
}

void admin_requests(velk_rpc_server_req* req, const uint8_t*, size_t) {
  // Sized by what is kept, which its bounds keep small: the list always
  // answers whole.
  size_t size = 16;
  for (const velk_admin_request& r : velk_admin_requests()) size += kListedRequestSize + r.access.size();
  std::vector<uint8_t> buffer(size);
  velk_cbor_writer w;
  velk_cbor_writer_init_bare(&w, buffer.data(), buffer.size());
  velk_cbor_root_array(&w);
  for (const velk_admin_request& r : velk_admin_requests()) {
    velk_cbor_open_map_item(&w);
    encode_request(&w, r);
    velk_cbor_close_map(&w);
  }
  size_t n = velk_cbor_writer_finish(&w);
  if (n == 0) {
    velk_rpc_server_error(req, 500, "CBOR error in admin.requests");
    return;
  }
  velk_rpc_server_send_ack(req, buffer.data(), n);
}

void admin_response(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  auto id_value = arg_int(args, length, 0);
  // The range is checked before the cast, so an id such as 2^63 is refused instead of wrapping to
  // a negative number.
  if (!id_value || *id_value < INT64_MIN || *id_value > INT64_MAX) {
    velk_rpc_server_error(req, 400, "Argument 0 (id) must be int");
    return;
  }
  int64_t id = static_cast<int64_t>(*id_value);
  std::optional<bool> success = arg_bool(args, length, 1);
  if (!success) {
    velk_rpc_server_error(req, 400, "Argument 1 (success) must be bool");
    return;
  }
  // A message longer than its 255 bytes is cut, not refused: the decision
  // still reaches the app.
  std::string message;
  // Going through c_str() ends the text at its first zero byte, which is also where the encoder
  // would stop. A missing or non-text argument leaves the message empty.
  if (auto text = arg_text(args, length, 2)) message = clip_utf8(std::string(*text).c_str(), kMessageMax);
  auto& requests = velk_admin_requests();
  auto found = requests.begin();
  while (found != requests.end() && static_cast<int64_t>(found->id) != id) ++found;
  if (found == requests.end()) {
    velk_rpc_server_error(req, 404, "Request not found");
    return;
  }
  // The answer must go out before the erase, because it reads the request in place. Once erased, a
  // second answer to the same id gets a 404.
  answer_admin_request(core_of(req), *found, *success, message);
  requests.erase(found);
  // Every admin app's list changed: one that shows the request drops it.
  velk_core_signal_admins(core_of(req), "app");
  ack_bool(req, true);
}

void answer_admin_request(velk_core* core, const velk_admin_request& r, bool success, const std::string& message) {
  // With a 31-byte type and a 255-byte message the encoding takes about 350 bytes. A message too
  // long for the buffer makes it fail, and then no signal is sent.
  std::vector<uint8_t> signal(512);
  velk_cbor_writer w;
  velk_cbor_writer_init_bare(&w, signal.data(), signal.size());
  velk_cbor_root_array(&w);
  velk_cbor_append_text_item(&w, "admin.response");
  velk_cbor_open_map_item(&w);
  velk_cbor_append_int64(&w, "id", r.id);
  velk_cbor_append_string(&w, "requestType", r.request_type);
  velk_cbor_append_bool(&w, "success", success);
  if (!message.empty()) velk_cbor_append_string(&w, "message", message.c_str());
  size_t n = velk_cbor_writer_finish(&w);
  if (n > 0) velk_core_signal_app_value(core, r.app_id, signal.data(), n);
}

}  // namespace velk_app_ops
