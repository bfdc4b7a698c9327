/*
 * Turns the core's replies into typed records and builds App calls on them. Small readers check
 * one value each and give an error text, walk_record() feeds them the entries of a map, and
 * list_of() repeats a decoder over an array, so the first bad value ends the whole decode. App
 * wraps that text in an SdkError, keeps the identities in a cache keyed by uid, and takes the
 * names in peer labels from that cache.
 */
#include "velk/sdk/core_ops.h"

#include <array>
#include <limits>

#include "value_text.h"
#include "velk/sdk/app.h"

namespace velk::sdk {

namespace {

using Text = std::string;

// Tags around maps, arrays, byte and text strings and booleans are looked
// through; a tag around anything else stays and is refused as that tag's
// inner value would be.
const cbor::Value& untag(const cbor::Value& v) {
  const cbor::Value* p = &v;
  while (p->is_tag()) {
    const cbor::Value& inner = p->as_tag().inner();
    // Two tags around a text are both peeled off; of two tags around an integer only the outer one
    // is, and the inner tag is returned. The result is a reference into `v`, so it must not
    // outlive it.
    if (inner.is_integer() || inner.is_float() || inner.is_null()) break;
    p = &inner;
  }
  return *p;
}

Result<Bytes, Text> as_bytes(const cbor::Value& raw) {
  const auto& v = untag(raw);
  if (!v.is_bytes()) return err(invalid_type(v, "bytes"));
  return v.as_bytes();
}

Result<Text, Text> as_text(const cbor::Value& raw) {
  const auto& v = untag(raw);
  if (!v.is_text()) return err(invalid_type(v, "str"));
  return v.as_text();
}

Result<bool, Text> as_bool(const cbor::Value& raw) {
  const auto& v = untag(raw);
  if (!v.is_bool()) return err(invalid_type(v, "bool"));
  return v.as_bool();
}

Result<std::optional<Text>, Text> as_opt_text(const cbor::Value& raw) {
  // Only a bare null means absent: untag() leaves a tagged null as it is, and as_text() then
  // refuses it.
  if (raw.is_null()) return std::optional<Text>{};
  auto t = as_text(raw);
  if (!t) return err(t.error());
  return std::optional<Text>(std::move(t).value());
}

Result<int64_t, Text> as_i64(const cbor::Value& v) {
  // CBOR integers reach past int64_t on both sides, so the range is checked before the cast:
  // 9223372036854775807 passes and one more is refused. There is no untag() here, so a tagged
  // integer fails too.
  if (!v.is_integer() || v.as_integer() < std::numeric_limits<int64_t>::min() ||
      v.as_integer() > std::numeric_limits<int64_t>::max()) {
    return err(invalid_type(v, "i64"));
  }
  return static_cast<int64_t>(v.as_integer());
}

Result<std::optional<uint64_t>, Text> as_opt_u64(const cbor::Value& v) {
  // Null gives an empty optional, which stays distinct from the number 0.
  if (v.is_null()) return std::optional<uint64_t>{};
  if (!v.is_integer() || v.as_integer() < 0 || v.as_integer() > std::numeric_limits<uint64_t>::max()) {
    return err(invalid_type(v, "u64"));
  }
  return std::optional<uint64_t>(static_cast<uint64_t>(v.as_integer()));
}

// Walks a record map: `fill(key, value)` gives true when the key named a
// field (and sets it), false for unknown keys, or an error. Duplicates and
// non-text keys fail.
template <typename Fill>
Result<void, Text> walk_record(const cbor::Value& raw, std::vector<std::string>& seen, Fill fill) {
  const auto& v = untag(raw);
  if (!v.is_map()) return err(invalid_type(v, "map"));
  for (const auto& [k, value] : v.as_map()) {
    const auto& key = untag(k);
    if (!key.is_text()) return err(invalid_type(key, "str"));
    auto filled = fill(key.as_text(), value);
    if (!filled) return err(filled.error());
    // Unknown keys leave before the duplicate check, so a repeated unknown key is no error.
    if (!*filled) continue;
    // By now fill() has already overwritten the field with the second value, so callers must
    // discard the record on an error. A second value of the wrong type reports its type error, not
    // the duplicate.
    for (const auto& s : seen) {
      if (s == key.as_text()) return err("duplicate field `" + s + "`");
    }
    seen.push_back(key.as_text());
  }
  return {};
}

// An empty array gives an empty list. A failing item discards the ones decoded before it and
// passes on its error text alone, without its position.
template <typename T, typename Decode>
Result<std::vector<T>, Text> list_of(const cbor::Value& raw, Decode decode) {
  const auto& v = untag(raw);
  if (!v.is_array()) return err(invalid_type(v, "array"));
  std::vector<T> out;
  for (const auto& item : v.as_array()) {
    auto d = decode(item);
    if (!d) return err(d.error());
    out.push_back(std::move(d).value());
  }
  return out;
}

// A linear search will do, since `seen` holds at most one entry for each known field.
bool has(const std::vector<std::string>& seen, const char* key) {
  for (const auto& s : seen) {
    if (s == key) return true;
  }
  return false;
}

// Sets `field` from `r` and answers true, or passes the error on.
template <typename T, typename R>
Result<bool, Text> set(T& field, R r) {
  if (!r) return err(r.error());
  field = std::move(r).value();
  return true;
}

// Only `hostId` is required; the other fields keep the defaults of HostEntry when their key is
// missing. The check asks `seen` and not the id itself, because an empty byte string is a present
// id.
Result<HostEntry, Text> decode_host(const cbor::Value& v) {
  HostEntry h;
  std::vector<std::string> seen;
  auto walked = walk_record(v, seen, [&](const std::string& k, const cbor::Value& x) -> Result<bool, Text> {
    if (k == "hostId") return set(h.host_id, as_bytes(x));
    if (k == "name") return set(h.name, as_opt_text(x));
    if (k == "role") return set(h.role, as_opt_text(x));
    if (k == "transports") return set(h.transports, list_of<Text>(x, as_text));
    if (k == "lastSeen") return set(h.last_seen, as_i64(x));
    if (k == "public") return set(h.is_public, as_bool(x));
    return false;
  });
  if (!walked) return err(walked.error());
  if (!has(seen, "hostId")) return err(Text("missing field `hostId`"));
  return h;
}

// Works like decode_host(), with `signerId` as the one required key.
Result<SignerEntry, Text> decode_signer(const cbor::Value& v) {
  SignerEntry s;
  std::vector<std::string> seen;
  auto walked = walk_record(v, seen, [&](const std::string& k, const cbor::Value& x) -> Result<bool, Text> {
    if (k == "signerId") return set(s.signer_id, as_bytes(x));
    if (k == "name") return set(s.name, as_opt_text(x));
    if (k == "fingerprint") return set(s.fingerprint, as_opt_text(x));
    return false;
  });
  if (!walked) return err(walked.error());
  if (!has(seen, "signerId")) return err(Text("missing field `signerId`"));
  return s;
}

Result<IdentityInfo, Text> decode_identity(const cbor::Value& v) {
  IdentityInfo id;
  std::vector<std::string> seen;
  auto walked = walk_record(v, seen, [&](const std::string& k, const cbor::Value& x) -> Result<bool, Text> {
    if (k == "uid") return set(id.uid, as_bytes(x));
    if (k == "name") return set(id.name, as_opt_text(x));
    if (k == "privkey") return set(id.privkey, as_bool(x));
    // One bad host or signer fails its identity, and through list_of() the whole identity list.
    if (k == "hosts") return set(id.hosts, list_of<HostEntry>(x, decode_host));
    if (k == "signers") return set(id.signers, list_of<SignerEntry>(x, decode_signer));
    if (k == "joinMode") return set(id.join_mode, as_bool(x));
    if (k == "joinCode") return set(id.join_code, as_opt_text(x));
    if (k == "joinExpires") return set(id.join_expires, as_opt_u64(x));
    return false;
  });
  if (!walked) return err(walked.error());
  if (!has(seen, "uid")) return err(Text("missing field `uid`"));
  return id;
}

std::string short_hex(const Bytes& b) {
  // Four bytes give eight hex digits. The min() keeps the end iterator inside a shorter id, which
  // is then shown whole.
  return hex_encode(Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(4, b.size()))));
}

}  // namespace

Result<std::vector<IdentityInfo>, std::string> decode_identity_list(const cbor::Value& reply) {
  return list_of<IdentityInfo>(reply, decode_identity);
}

// Asks the core on each call and leaves the cache alone; local_identities() is what stores the
// result.
Result<std::vector<IdentityInfo>, SdkError> App::identity_list() {
  auto reply = client_->request("identity.list", cbor::Value::array());
  if (!reply) return err(std::move(reply).error());
  auto list = decode_identity_list(*reply);
  if (!list) return err(SdkError::decode(list.error()));
  return std::move(list).value();
}

Result<PeerSendOutcome, SdkError> App::send_to_peer(const PeerAddress& peer, const Bytes& payload) {
  cbor::Array args;
  args.push_back(encode_peer(peer));
  args.push_back(cbor::Value::bytes(payload));
  auto reply = client_->request("peer.send", cbor::Value::array(std::move(args)));
  // The content of the reply is not looked at: an answer without an error is enough for Sent.
  if (reply) return PeerSendOutcome::Sent;
  // Code 507 from the core is handed out as an ordinary outcome, so a caller can tell a full
  // buffer from a failed request. Other errors pass through unchanged.
  if (reply.error().kind() == SdkError::Kind::Remote && reply.error().code() == 507) {
    return PeerSendOutcome::OutBufferFull;
  }
  return err(std::move(reply).error());
}

Result<void, SdkError> App::local_identities() {
  auto list = identity_list();
  if (!list) return err(std::move(list).error());
  // The new map is built aside and moved in at the end, so a failed request keeps the earlier
  // cache. Of two records with the same uid the later one wins.
  std::map<Bytes, IdentityInfo, BytesLess> fresh;
  for (auto& id : *list) fresh.insert_or_assign(id.uid, std::move(id));
  identities_ = std::move(fresh);
  return {};
}

Result<std::optional<IdentityInfo>, SdkError> App::local_identity(const Bytes& uid) {
  // The core is asked only while there is no cache. Later calls answer from the map, so an
  // identity added since then is not found until the cache is filled again.
  if (!identities_) {
    auto filled = local_identities();
    if (!filled) return err(std::move(filled).error());
  }
  auto it = identities_->find(uid);
  // An unknown uid is an empty optional, not an error.
  if (it == identities_->end()) return std::optional<IdentityInfo>{};
  return std::optional<IdentityInfo>(it->second);
}

// Each half starts as the short hex of its id and is replaced when a name is known: identity `ann`
// with an unnamed host whose id starts 01 02 03 04 gives `ann:01020304`. A failed lookup is not
// reported and leaves both halves in hex. The first call may send a request to the core, through
// local_identity().
std::string App::peer_display_label(const PeerAddress& peer) {
  std::string left = short_hex(peer.ruid);
  std::string right = short_hex(peer.rhid);
  auto found = local_identity(peer.ruid);
  if (found && found->has_value()) {
    const IdentityInfo& id = **found;
    if (id.name) left = *id.name;
    for (const auto& host : id.hosts) {
      if (host.host_id == peer.rhid && host.name && !host.name->empty()) {
        right = *host.name;
        break;
      }
    }
  }
  return left + ":" + right;
}

}  // namespace velk::sdk
