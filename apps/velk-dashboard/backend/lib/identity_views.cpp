/*
 * Shapes identity documents, held as CBOR values, into the smaller maps the dashboard passes on,
 * and holds the hex and map helpers this needs. The list and detail views keep an incomplete
 * document by filling in defaults, while the signer and host views drop an entry whose key or id
 * cannot be decoded. Ids may arrive as bytes or as hex text: cbor_map_text_or_hex brings both to
 * text, and hex_decode then turns that into bytes or refuses it. Nothing here keeps state between
 * calls.
 */
#include "velk/dashboard/identity_views.h"

#include <limits>

#include "velk/document/hex.h"

namespace velk::dashboard {

std::string hex_encode(const Bytes& bytes) { return document::hex_encode(bytes); }

// Decodes the whole text or nothing: one bad digit discards the bytes read so far. Empty text
// gives empty bytes, not none, so a caller that needs a non-empty id must check for that itself.
std::optional<Bytes> hex_decode(std::string_view text) {
  // The loop reads digits in pairs, so an odd length would make text[i + 1] run past the end.
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = document::hex_digit_value(text[i]);
    const int lo = document::hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "1f" gives 1 * 16 + 15 = 31.
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// Replaces each {"__buf": text} map, at any depth, by its text: {"a": {"__buf": "00ff"}} becomes
// {"a": "00ff"}. The result stays text; nothing is decoded to bytes here.
cbor::Value unwrap_buf_markers(cbor::Value value) {
  if (value.is_array()) {
    for (auto& item : value.as_array()) item = unwrap_buf_markers(std::move(item));
    return value;
  }
  if (!value.is_map()) return value;
  auto& entries = value.as_map();
  // The marker must be the only entry. A map with other keys beside "__buf" is ordinary data and
  // is kept, with its values unwrapped in turn.
  if (entries.size() == 1 && entries[0].first.is_text() && entries[0].first.as_text() == "__buf" &&
      entries[0].second.is_text()) {
    return std::move(entries[0].second);
  }
  for (auto& [key, item] : entries) item = unwrap_buf_markers(std::move(item));
  return value;
}

// Text is returned unchecked, so it need not be hex; callers that want bytes pass it to
// hex_decode, which refuses the rest.
std::optional<std::string> cbor_map_text_or_hex(const cbor::Value& map, std::string_view key) {
  const cbor::Value* v = map.find(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_text()) return v->as_text();
  if (v->is_bytes()) return hex_encode(v->as_bytes());
  return std::nullopt;
}

// Strict counterpart of cbor_map_text_or_hex: hex text counts as absent here.
std::optional<Bytes> cbor_map_bytes(const cbor::Value& map, std::string_view key) {
  const cbor::Value* v = map.find(key);
  if (v == nullptr || !v->is_bytes()) return std::nullopt;
  return v->as_bytes();
}

// An existing key keeps its place in the map and a new one goes last, so no key is doubled. A
// value that is not a map is left unchanged without any signal.
void cbor_map_set(cbor::Value& map, std::string_view key, cbor::Value value) {
  if (!map.is_map()) return;
  if (cbor::Value* slot = map.find(key)) {
    *slot = std::move(value);
    return;
  }
  map.as_map().emplace_back(cbor::Value::text(std::string(key)), std::move(value));
}

namespace {

// The fallback stands in only for a missing key. A value of an unexpected type is copied as it is.
cbor::Value copy_or(const cbor::Value& document, std::string_view key, cbor::Value fallback) {
  const cbor::Value* v = document.find(key);
  return v != nullptr ? *v : std::move(fallback);
}

std::int64_t created_at(const cbor::Value& document) {
  const cbor::Value* v = document.find("createdAt");
  if (v == nullptr || !v->is_integer()) return 0;
  const cbor::Integer i = v->as_integer();
  // A CBOR integer can lie outside the 64-bit signed range, so it is compared before the cast;
  // 2^63, one past the maximum, reads as 0.
  if (i < std::numeric_limits<std::int64_t>::min() || i > std::numeric_limits<std::int64_t>::max()) return 0;
  return static_cast<std::int64_t>(i);
}

// Elements of an initializer_list are const, so each value is copied into the map even where the
// caller moved it into the list.
cbor::Value entry_map(std::initializer_list<std::pair<const char*, cbor::Value>> entries) {
  cbor::Map map;
  for (const auto& [k, v] : entries) map.emplace_back(cbor::Value::text(k), v);
  return cbor::Value::map(std::move(map));
}

}  // namespace

// The time is returned beside the view so that a caller can sort without searching the map. None
// only when the content does not parse.
std::optional<std::pair<std::int64_t, cbor::Value>> identity_list_item(const Bytes& hash,
                                                                      std::string_view content) {
  auto document = json_text_to_cbor(content);
  if (!document) return std::nullopt;
  cbor::Array signer_ids;
  if (const cbor::Value* signers = document->find("signers"); signers != nullptr && signers->is_array()) {
    for (const auto& signer : signers->as_array()) {
      // A signer without a "signerId" is skipped, so the list can be shorter than the document's
      // signers.
      if (const cbor::Value* id = signer.find("signerId")) signer_ids.push_back(*id);
    }
  }
  const std::int64_t created = created_at(*document);
  cbor::Value view = entry_map({
      {"hash", cbor::Value::text(hex_encode(hash))},
      {"name", copy_or(*document, "name", cbor::Value::text(""))},
      {"signerIds", cbor::Value::array(std::move(signer_ids))},
      {"hosts", copy_or(*document, "hosts", cbor::Value::array())},
      {"created", cbor::Value::integer(created)},
  });
  return std::make_pair(created, std::move(view));
}

// Unlike the list item, "time" is the stored "createdAt" unchecked: a text value shows as that
// text here but as 0 in the list.
cbor::Value identity_view(const Bytes& uid, const cbor::Value& document) {
  const std::string hex = hex_encode(uid);
  return entry_map({
      {"hash", cbor::Value::text(hex)},
      {"uid", cbor::Value::text(hex)},
      {"name", copy_or(document, "name", cbor::Value::text(""))},
      {"signers", copy_or(document, "signers", cbor::Value::array())},
      {"hosts", copy_or(document, "hosts", cbor::Value::array())},
      {"time", copy_or(document, "createdAt", cbor::Value::integer(0))},
  });
}

// Each "pubkey" comes out as bytes, whichever form it was stored in. A "name" that is missing or
// not text is left out, not replaced by an empty one.
std::vector<cbor::Value> signer_view(const cbor::Value& signers) {
  std::vector<cbor::Value> out;
  if (!signers.is_array()) return out;
  for (const auto& item : signers.as_array()) {
    auto text = cbor_map_text_or_hex(item, "pubkey");
    if (!text) continue;
    auto pubkey = hex_decode(*text);
    if (!pubkey) continue;
    cbor::Value view = entry_map({{"pubkey", cbor::Value::bytes(std::move(*pubkey))}});
    if (const cbor::Value* name = item.find("name"); name != nullptr && name->is_text()) {
      view.as_map().emplace_back(cbor::Value::text("name"), *name);
    }
    out.push_back(std::move(view));
  }
  return out;
}

namespace {

// "hostId" first; "host_id" only when "hostId" is absent.
std::optional<std::string> view_host_id_hex(const cbor::Value& host) {
  // A "hostId" that is present but neither text nor bytes yields none, even beside a usable
  // "host_id".
  if (host.find("hostId") != nullptr) return cbor_map_text_or_hex(host, "hostId");
  return cbor_map_text_or_hex(host, "host_id");
}

}  // namespace

// The id is written under "host_id" whichever spelling the input used.
std::vector<cbor::Value> host_view(const cbor::Value& hosts) {
  std::vector<cbor::Value> out;
  if (!hosts.is_array()) return out;
  for (const auto& item : hosts.as_array()) {
    auto text = view_host_id_hex(item);
    if (!text) continue;
    auto id = hex_decode(*text);
    if (!id) continue;
    cbor::Value view = entry_map({{"host_id", cbor::Value::bytes(std::move(*id))}});
    if (const cbor::Value* name = item.find("name"); name != nullptr && name->is_text()) {
      view.as_map().emplace_back(cbor::Value::text("name"), *name);
    }
    // Copied whatever its type, while "name" must be text.
    if (const cbor::Value* transports = item.find("transports")) {
      view.as_map().emplace_back(cbor::Value::text("transports"), *transports);
    }
    out.push_back(std::move(view));
  }
  return out;
}

}  // namespace velk::dashboard
