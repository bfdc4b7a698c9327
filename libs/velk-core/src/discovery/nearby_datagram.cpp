// The announcement datagram: writer and bounded reader.
#include <cstring>

#include "velk/core/cbor.h"
#include "velk/core/discovery/nearby.h"
#include "velk/core/platform.h"

using namespace velk_nearby;

namespace {

// Keeps a field that is not there apart from one that cannot be used, so that the reader can
// ignore the one and refuse the message for the other.
enum class field { absent, ok, bad };

// A byte string of exactly 32 bytes; anything else is `bad` (or `absent`).
field id_field(const velk_cbor_value* map, const char* key, std::array<uint8_t, 32>* out) {
  velk_cbor_value v;
  if (velk_cbor_map_get(map, key, &v) != 0) return field::absent;
  size_t length = 0;
  // The length is checked before the copy, so a shorter or longer string never reaches out.
  if (velk_cbor_type(&v) != VELK_CBOR_TYPE_BYTES || velk_cbor_bytes_length(&v, &length) != 0 || length != velk_nearby::kIdSize ||
      velk_cbor_copy_bytes(&v, out->data(), velk_nearby::kIdSize, &length) != 0 || length != velk_nearby::kIdSize) {
    return field::bad;
  }
  return field::ok;
}

// A text of at most `max` bytes; a longer one is `bad`.
field text_field(const velk_cbor_value* v, size_t max, std::string* out) {
  // A value of another type counts as absent, not as bad.
  if (velk_cbor_type(v) != VELK_CBOR_TYPE_TEXT) return field::absent;
  char buffer[kProductMax + 1];
  size_t length = 0;
  // The buffer is sized for kProductMax, so a larger max is refused before it could let the copy
  // run past the end. The extra byte is for the terminator; a text that does not fit makes the
  // copy fail.
  if (max > kProductMax || velk_cbor_copy_string(v, buffer, max + 1, &length) != 0) return field::bad;
  out->assign(buffer, length);
  return field::ok;
}

bool drop(const char* why) {
  velk_log("%s", why);
  return false;
}

}  // namespace

// Returns true only for a complete announcement. On false, out may already be partly filled and
// must not be used. A datagram without the two leading bytes is dropped without a log line, as
// other programs may send to the port.
bool velk_nearby_parse(const uint8_t* bytes, size_t length, velk_nearby_announcement* out) {
  if (length < kMagicSize + 1 || bytes[0] != velk_nearby::kMagic0 || bytes[1] != velk_nearby::kMagic1) return false;  // not ours
  if (length > kMaxRead) length = kMaxRead;
  velk_cbor_reader r;
  // Only a complete, well-formed map within the bytes received is read.
  if (velk_cbor_reader_init(&r, bytes + kMagicSize, length - kMagicSize) != 0 ||
      velk_cbor_type(&r.root) != VELK_CBOR_TYPE_MAP) {
    return drop("Malformed nearby message (not a complete map)");
  }
  const velk_cbor_value* map = &r.root;
  // A uid that is absent or unusable is the signer id, as for older peers.
  bool uid_given = id_field(map, "uid", &out->uid) == field::ok;
  // Either key will do, with signerId tried first; velk_nearby_encode writes the same id under
  // both.
  if (id_field(map, "signerId", &out->signer_id) != field::ok && id_field(map, "wuid", &out->signer_id) != field::ok) {
    return drop("Malformed nearby message (no signerId or wuid)");
  }
  if (!uid_given) out->uid = out->signer_id;
  if (id_field(map, "whid", &out->host_id) != field::ok) return drop("Malformed nearby message (no whid)");
  if (id_field(map, "pubkey", &out->pubkey) != field::ok) return drop("Malformed nearby message (no pubkey)");
  velk_cbor_value v;
  if (velk_cbor_map_get(map, "name", &v) != 0 || text_field(&v, kNameMax, &out->name) != field::ok) {
    return drop("Malformed nearby message (no name)");
  }
  uint8_t claim = 0;
  // Anything but a boolean true reads as false and does not spoil the message.
  out->claim = velk_cbor_map_get(map, "claim", &v) == 0 && velk_cbor_type(&v) == VELK_CBOR_TYPE_BOOLEAN &&
               velk_cbor_get_bool(&v, &claim) == 0 && claim != 0;
  velk_cbor_value meta, product;
  out->product.reset();
  if (velk_cbor_map_get(map, "meta", &meta) == 0 && velk_cbor_type(&meta) == VELK_CBOR_TYPE_MAP &&
      velk_cbor_map_get(&meta, "product", &product) == 0) {
    std::string text;
    field f = text_field(&product, kProductMax, &text);
    // The product is optional: a missing one or one that is not text is ignored, but one that is
    // too long refuses the whole message.
    if (f == field::bad) return drop("Malformed nearby message (product text too long)");
    if (f == field::ok) out->product = text;
  }
  velk_cbor_value transports, first;
  if (velk_cbor_map_get(map, "transports", &transports) != 0 || velk_cbor_enter_array(&transports, &first) != 0 ||
      velk_cbor_at_end(&first)) {
    return drop("No transport in nearby discovery message");
  }
  // Only the first transport is read; later ones are ignored.
  field t = text_field(&first, kTransportMax, &out->transport);
  if (t == field::absent) return drop("No transport in nearby discovery message");
  if (t == field::bad) return drop("Malformed nearby message (transport text too long)");
  return true;
}

// Returns the whole length including the two leading bytes, or 0 when the message could not be
// written. The caller must send nothing on 0, although out may have been written to.
size_t velk_nearby_encode(const velk_nearby_announcement& a, uint8_t* out, size_t size) {
  if (size < kMagicSize) return 0;
  out[0] = velk_nearby::kMagic0;
  out[1] = velk_nearby::kMagic1;
  velk_cbor_writer w;
  // The map gets what is left of the buffer, but never more than kMapArea.
  size_t area = size - kMagicSize < kMapArea ? size - kMagicSize : kMapArea;
  if (velk_cbor_writer_init(&w, out + kMagicSize, area) != 0) return 0;
  velk_cbor_append_string(&w, "name", a.name.c_str());
  velk_cbor_append_bytes(&w, "uid", a.uid.data(), velk_nearby::kIdSize);
  velk_cbor_append_bytes(&w, "signerId", a.signer_id.data(), velk_nearby::kIdSize);
  velk_cbor_append_bytes(&w, "wuid", a.signer_id.data(), velk_nearby::kIdSize);
  velk_cbor_append_bytes(&w, "whid", a.host_id.data(), velk_nearby::kIdSize);
  velk_cbor_append_bytes(&w, "pubkey", a.pubkey.data(), velk_nearby::kIdSize);
  velk_cbor_open_array(&w, "transports");
  velk_cbor_append_text_item(&w, a.transport.c_str());
  velk_cbor_close_array(&w);
  // Written only when set; the reader takes a missing claim as false.
  if (a.claim) velk_cbor_append_bool(&w, "claim", 1);
  // The append results above are not looked at one by one; this length alone decides whether there
  // is a message.
  size_t n = velk_cbor_writer_finish(&w);
  return n == 0 ? 0 : n + kMagicSize;
}
