/*
 * Converts a PeerAddress from and to CBOR maps and into a route string built from hex ids.
 * decode_peer is strict and says what is wrong, while peer_bytes_field picks one id out of a
 * larger frame and gives nullopt for whatever does not fit.
 */
#include "velk/sdk/peer_address.h"

#include <array>

#include "value_text.h"

namespace velk::sdk {

std::string hex_encode(const Bytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

// Unknown keys are ignored, but a known key given twice is an error rather than a silent
// overwrite.
Result<PeerAddress, std::string> decode_peer(const cbor::Value& value) {
  if (!value.is_map()) return err(invalid_type(value, "struct PeerAddress"));
  PeerAddress peer;
  static constexpr std::array<const char*, 6> kKeys = {"luid", "ruid", "rhid", "rsid", "protocol", "online"};
  std::array<bool, 6> seen{};
  // Follows the order of the first four kKeys, so that index i picks both the name and its field.
  Bytes* byte_fields[4] = {&peer.luid, &peer.ruid, &peer.rhid, &peer.rsid};
  for (const auto& [k, v] : value.as_map()) {
    if (!k.is_text()) continue;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (k.as_text() != kKeys[i]) continue;
      if (seen[i]) return err("duplicate field `" + std::string(kKeys[i]) + "`");
      seen[i] = true;
      if (i < 4) {
        if (!v.is_bytes()) return err(invalid_type(v, "bytes"));
        *byte_fields[i] = v.as_bytes();
      } else if (i == 4) {
        if (!v.is_text()) return err(invalid_type(v, "str"));
        peer.protocol = v.as_text();
      } else {
        if (!v.is_bool()) return err(invalid_type(v, "bool"));
        peer.online = v.as_bool();
      }
    }
  }
  // Stops at 5 to leave out "online", which may be absent.
  for (std::size_t i = 0; i < 5; ++i) {
    if (!seen[i]) return err("missing field `" + std::string(kKeys[i]) + "`");
  }
  return peer;
}

// Ids 01, 02, 03 and 04 with protocol "chat" give "01>02@03/04/chat".
std::string peer_route_text(const PeerAddress& peer) {
  return hex_encode(peer.luid) + ">" + hex_encode(peer.ruid) + "@" + hex_encode(peer.rhid) + "/" +
         hex_encode(peer.rsid) + "/" + peer.protocol;
}

// Cuts out the part between '>' and '@', "02" in a route of "01>02@03/04/chat". The view points
// into `route`; a missing mark gives an empty view.
std::string_view route_remote_uid(std::string_view route) {
  const std::size_t from = route.find('>');
  if (from == std::string_view::npos) return {};
  const std::size_t to = route.find('@', from + 1);
  if (to == std::string_view::npos) return {};
  return route.substr(from + 1, to - from - 1);
}

std::optional<Bytes> peer_bytes_field(const cbor::Value& frame, std::string_view key) {
  const cbor::Value* peer = frame.is_map() ? frame.find("peer") : nullptr;
  if (peer == nullptr || !peer->is_map()) return std::nullopt;
  const cbor::Value* v = peer->find(key);
  if (v == nullptr || !v->is_bytes()) return std::nullopt;
  return v->as_bytes();
}

// `online` is not written.
cbor::Value encode_peer(const PeerAddress& peer) {
  cbor::Map m;
  m.emplace_back(cbor::Value::text("luid"), cbor::Value::bytes(peer.luid));
  m.emplace_back(cbor::Value::text("ruid"), cbor::Value::bytes(peer.ruid));
  m.emplace_back(cbor::Value::text("rhid"), cbor::Value::bytes(peer.rhid));
  m.emplace_back(cbor::Value::text("rsid"), cbor::Value::bytes(peer.rsid));
  m.emplace_back(cbor::Value::text("protocol"), cbor::Value::text(peer.protocol));
  return cbor::Value::map(std::move(m));
}

}  // namespace velk::sdk
