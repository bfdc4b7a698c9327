// Moving data between the rendered tables' JSON form, CBOR values and the
// shapes the web UI and the core expect: hex identifiers, byte-string
// markers, the identity views and the core's signer and host forms. Pure
// functions over values handed in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velk/cbor/value.h"
#include "velk/dashboard/core_call.h"

namespace velk::dashboard {

std::string hex_encode(const Bytes& bytes);
// Pairs of hex digits of either case; nothing for an odd length or any other
// character. The empty text gives empty bytes.
std::optional<Bytes> hex_decode(std::string_view text);

// A rendered JSON text parsed into CBOR with object members in text order
// (duplicates kept); nothing when the text is not one JSON value.
std::optional<cbor::Value> parse_json_value(std::string_view text);

// Every {"__buf": text} map becomes that text; other maps and arrays are
// walked; tags are not looked into.
cbor::Value unwrap_buf_markers(cbor::Value value);

// parse_json_value then unwrap_buf_markers: how the web UI receives rows.
std::optional<cbor::Value> json_text_to_cbor(std::string_view text);

// A text copied, a byte string as hex; nothing for other kinds or absent.
std::optional<std::string> cbor_map_text_or_hex(const cbor::Value& map, std::string_view key);
// A copy of a byte-string value; nothing otherwise.
std::optional<Bytes> cbor_map_bytes(const cbor::Value& map, std::string_view key);
// Replaces the first entry of `key` or appends (key, value).
void cbor_map_set(cbor::Value& map, std::string_view key, cbor::Value value);

// (sort key, item of identity.list) for one rendered identity row; nothing
// when the content is not JSON.
std::optional<std::pair<std::int64_t, cbor::Value>> identity_list_item(const Bytes& hash,
                                                                      std::string_view content);
// The identity.get reply for `uid` from its unwrapped document.
cbor::Value identity_view(const Bytes& uid, const cbor::Value& document);

// Signers {pubkey, name?} and hosts {host_id, name?, transports?} in the
// form the core's contact operations take; unusable items are skipped.
std::vector<cbor::Value> signer_view(const cbor::Value& signers);
std::vector<cbor::Value> host_view(const cbor::Value& hosts);

}  // namespace velk::dashboard
