// A route between a local identity and a remote service as the core reports
// it in its "peer", "frame" and "writable" pushes, and its text form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/result.h"
#include "velk/cbor/value.h"

namespace velk::sdk {

using Bytes = std::vector<uint8_t>;

struct PeerAddress {
  Bytes luid;  // local identity
  Bytes ruid;  // remote identity
  Bytes rhid;  // remote host
  Bytes rsid;  // remote service
  std::string protocol;
  bool online = false;  // false when the push has no "online"

  bool operator==(const PeerAddress&) const = default;
};

// Decodes a route map; the texts are "missing field `{}`", "duplicate field
// `{}`" and "invalid type: {}, expected {}".
Result<PeerAddress, std::string> decode_peer(const cbor::Value& value);
// "{luid}>{ruid}@{rhid}/{rsid}/{protocol}", ids in lower-case hex.
std::string peer_route_text(const PeerAddress& peer);
// The {ruid} of a route text as it stands (lower-case hex); empty when the
// text is no route.
std::string_view route_remote_uid(std::string_view route);
// frame["peer"][key] when it is a byte string.
std::optional<Bytes> peer_bytes_field(const cbor::Value& frame, std::string_view key);
// The route map {"luid", "ruid", "rhid", "rsid", "protocol"} sent to the core.
cbor::Value encode_peer(const PeerAddress& peer);

std::string hex_encode(const Bytes& bytes);

}  // namespace velk::sdk
