// The nearby entry of kind 3: a requester whose contact request was
// accepted, remembered from the request and its meta so it can be listed
// and dialled on the local network for as long as an announcement would be.
#include <cstring>

#include "velk/core/app/app_store.h"
#include "velk/core/cbor.h"
#include "velk/core/core.h"
#include "velk/core/discovery/nearby.h"
#include "velk/core/identity/identity_keys.h"
#include "velk/core/identity/request_store.h"
#include "velk/core/net/transport_address.h"
#include "velk/core/timers.h"

using namespace velk_nearby;

namespace {

constexpr size_t kNearbyRequestDataMax = 1024;

bool id_of(const velk_cbor_value* map, const char* key, std::array<uint8_t, 32>* out) {
  velk_cbor_value v;
  size_t n = 0;
  return velk_cbor_map_get(map, key, &v) == 0 && velk_cbor_type(&v) == VELK_CBOR_TYPE_BYTES &&
         velk_cbor_bytes_length(&v, &n) == 0 && n == velk_nearby::kIdSize && velk_cbor_copy_bytes(&v, out->data(), velk_nearby::kIdSize, &n) == 0;
}

}  // namespace

bool velk_nearby_add_from_request(velk_core* core, const velk_request& request) {
  auto* discovery = dynamic_cast<velk_lan_discovery*>(core->services.discovery.get());
  if (discovery == nullptr || request.meta.empty() || velk_id_is_zero(request.remote_host.data())) return false;
  velk_cbor_reader r;
  velk_cbor_value data;
  if (velk_cbor_reader_init(&r, request.meta.data(), request.meta.size()) != 0 ||
      velk_cbor_type(&r.root) != VELK_CBOR_TYPE_MAP || velk_cbor_map_get(&r.root, "data", &data) != 0 ||
      velk_cbor_type(&data) != VELK_CBOR_TYPE_BYTES) {
    return false;
  }
  size_t data_length = 0;
  const uint8_t* inner = velk_cbor_bytes_pointer(&data, &data_length);
  if (inner == nullptr || data_length == 0 || data_length > kNearbyRequestDataMax) return false;
  velk_cbor_reader ri;
  if (velk_cbor_reader_init(&ri, inner, data_length) != 0 || velk_cbor_type(&ri.root) != VELK_CBOR_TYPE_MAP) return false;
  velk_nearby_entry e;
  velk_cbor_value name;
  if (velk_cbor_map_get(&ri.root, "name", &name) != 0 || velk_cbor_type(&name) != VELK_CBOR_TYPE_TEXT ||
      velk_cbor_copy_string(&name, e.name, kNameMax + 1, nullptr) != 0) {
    return false;
  }
  // Who the entry names is what the request proved, not what its meta
  // says: a meta naming another identity would redirect that one's dials.
  std::memcpy(e.uid.data(), request.ruid, 32);
  std::memcpy(e.pubkey.data(), request.remote_public_key, 32);
  velk_signer_id(request.remote_public_key, e.signer_id.data());
  e.host_id = request.remote_host;
  id_of(&ri.root, "sid", &e.rsid);
  velk_cbor_value transports, first;
  char url[kTransportMax + 1];
  if (velk_cbor_map_get(&ri.root, "transports", &transports) == 0 && velk_cbor_enter_array(&transports, &first) == 0 &&
      !velk_cbor_at_end(&first) && velk_cbor_type(&first) == VELK_CBOR_TYPE_TEXT &&
      velk_cbor_copy_string(&first, url, sizeof url, nullptr) == 0 &&
      velk_parse_address(url, std::strlen(url), e.address, &e.port) != 0) {
    std::memset(e.address, 0, sizeof e.address);
    e.port = 0;
  }
  e.kind = kKindContactRequest;
  e.last_seen = velk_core_time(core);
  e.meta = request.meta;
  discovery->add_from_request(std::move(e));
  return true;
}
