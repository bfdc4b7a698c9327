/*
 * Builds and checks signed presence records, which tell under which hosts and relays an identity
 * can be reached. A record is a CBOR map followed directly by an Ed25519 signature. Both
 * directions sign or check the same bytes, put together by signed_message from the label, the time
 * and the encoded map, so a change there must suit both. The map names its signer only by the
 * SHA-256 of the public key; the reader has to bring the candidate keys. velk_presence_key derives
 * the id for a uid from the uid and the same label.
 */
#include "velk/core/dht/presence.h"

#include <mbedtls/sha256.h>

#include <cstring>

#include "velk/core/cbor.h"
#include "velk/core/dht/dht_format.h"
#include "velk/core/ed25519.h"

namespace fmt_ = velk_dht_format;

namespace {

// The final 0 selects SHA-256 rather than SHA-224.
std::array<uint8_t, 32> sha256(const uint8_t* data, size_t length) {
  std::array<uint8_t, 32> out{};
  mbedtls_sha256_ret(data, length, out.data(), 0);
  return out;
}

// "presence" || ts (8 bytes, big-endian) || map.
std::vector<uint8_t> signed_message(uint32_t ts, std::span<const uint8_t> map) {
  std::vector<uint8_t> msg(fmt_::kPresenceLabel, fmt_::kPresenceLabel + fmt_::kPresenceLabelSize);
  // The time is widened to 64 bits first, since shifting a 32-bit value by 56 is undefined. A ts
  // of 0x01020304 gives 00 00 00 00 01 02 03 04.
  for (int shift = 56; shift >= 0; shift -= 8) msg.push_back(static_cast<uint8_t>(uint64_t{ts} >> shift));
  msg.insert(msg.end(), map.begin(), map.end());
  return msg;
}

// "relay://host:port" split at the last ':'; false when it is not one.
bool split_relay(std::string_view text, velk_presence_host& host) {
  constexpr std::string_view scheme = "relay://";
  if (text.size() > fmt_::kPresenceTransportMax || text.substr(0, scheme.size()) != scheme) return false;
  const std::string_view rest = text.substr(scheme.size());
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return false;
  // A longer host name is cut to the limit, not refused. Up to this point host is untouched, so a
  // text that returns false leaves an earlier result in place.
  host.relay_host = std::string(rest.substr(0, std::min(colon, fmt_::kPresenceRelayHostMax)));
  host.relay_port = 0;
  for (char c : rest.substr(colon + 1)) {
    // Digits are read up to the first other character: "443/x" gives 443, and no digits give 0,
    // which velk_presence_build treats as no relay.
    if (c < '0' || c > '9') break;
    host.relay_port = static_cast<uint16_t>(host.relay_port * 10 + (c - '0'));
  }
  return true;
}

}  // namespace

velk_dht_id velk_presence_key(const velk_dht_id& uid) {
  uint8_t input[32 + fmt_::kPresenceLabelSize];
  std::memcpy(input, uid.data(), 32);
  std::memcpy(input + 32, fmt_::kPresenceLabel, fmt_::kPresenceLabelSize);
  return sha256(input, sizeof input);
}

// Returns the map with its signature appended, or an empty vector when the writer reports no
// length. Hosts beyond kPresenceMaxHosts are left out without notice.
std::vector<uint8_t> velk_presence_build(const uint8_t public_key[32], const uint8_t private_key[64],
                                         uint32_t ts, std::span<const velk_presence_host> hosts) {
  uint8_t map[fmt_::kPresenceMapArea];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, map, sizeof map);
  const auto sid = sha256(public_key, 32);
  velk_cbor_append_int(&w, "v", static_cast<int32_t>(fmt_::kPresenceVersion));
  velk_cbor_append_bytes(&w, "sid", sid.data(), sid.size());
  // Written as a 64-bit integer because an unsigned 32-bit time can exceed what int32_t holds.
  velk_cbor_append_int64(&w, "ts", ts);
  velk_cbor_append_int(&w, "f", static_cast<int32_t>(fmt_::kPresenceFlags));
  velk_cbor_open_array(&w, "hosts");
  for (size_t i = 0; i < hosts.size() && i < fmt_::kPresenceMaxHosts; ++i) {
    velk_cbor_open_map_item(&w);
    velk_cbor_append_bytes(&w, "hid", hosts[i].hid.data(), hosts[i].hid.size());
    velk_cbor_open_array(&w, "t");
    // A host without a usable relay is still listed, with an empty "t" array.
    if (!hosts[i].relay_host.empty() && hosts[i].relay_port != 0) {
      const std::string t = "relay://" + hosts[i].relay_host + ":" + std::to_string(hosts[i].relay_port);
      velk_cbor_append_text_item(&w, t.c_str());
    }
    velk_cbor_close_array(&w);
    velk_cbor_close_map(&w);
  }
  velk_cbor_close_array(&w);
  const size_t length = velk_cbor_writer_finish(&w);
  if (length == 0) return {};

  std::vector<uint8_t> blob(map, map + length);
  // The signature covers the encoded bytes as they stand, so the map must be finished before
  // signing and not be touched afterwards.
  const auto msg = signed_message(ts, blob);
  uint8_t sig[fmt_::kPresenceSignatureSize];
  ed25519_sign(sig, msg.data(), msg.size(), private_key);
  blob.insert(blob.end(), sig, sig + sizeof sig);
  return blob;
}

// Returns the record only if the signature holds under one of the signers. Version and sid are
// required; a missing or mistyped ts, f or hosts merely leaves that field at its default. Fields
// are read before the signature is checked, so nothing from record may be used or passed on before
// the last test.
std::optional<velk_presence> velk_presence_verify(std::span<const uint8_t> blob, const velk_dht_id& uid,
                                                  std::span<const std::array<uint8_t, 32>> signers) {
  // The blob must be longer than the signature alone, which leaves at least one byte of map and
  // keeps the subtraction below from wrapping.
  if (blob.size() <= fmt_::kPresenceSignatureSize) return std::nullopt;
  const auto map = blob.first(blob.size() - fmt_::kPresenceSignatureSize);
  const uint8_t* sig = blob.data() + map.size();
  if (map.size() > fmt_::kPresenceMapMax) return std::nullopt;

  velk_cbor_reader r;
  velk_cbor_value v;
  int32_t version = 0;
  if (velk_cbor_find(&r, map.data(), map.size(), "v", &v) != 0 ||
      velk_cbor_type(&v) != VELK_CBOR_TYPE_INTEGER || velk_cbor_get_int(&v, &version) != 0 ||
      version != static_cast<int32_t>(fmt_::kPresenceVersion)) {
    return std::nullopt;
  }
  std::array<uint8_t, 32> sid{};
  size_t sid_length = 0;
  if (velk_cbor_find(&r, map.data(), map.size(), "sid", &v) != 0 ||
      velk_cbor_type(&v) != VELK_CBOR_TYPE_BYTES ||
      velk_cbor_copy_bytes(&v, sid.data(), sid.size(), &sid_length) != 0 || sid_length != 32) {
    return std::nullopt;
  }
  velk_presence record;
  int64_t number = 0;
  if (velk_cbor_find(&r, map.data(), map.size(), "ts", &v) == 0 &&
      velk_cbor_type(&v) == VELK_CBOR_TYPE_INTEGER && velk_cbor_get_int64(&v, &number) == 0) {
    record.ts = static_cast<uint32_t>(number);
  }
  if (velk_cbor_find(&r, map.data(), map.size(), "f", &v) == 0 &&
      velk_cbor_type(&v) == VELK_CBOR_TYPE_INTEGER && velk_cbor_get_int64(&v, &number) == 0) {
    record.f = static_cast<uint8_t>(number);
  }
  velk_cbor_value it;
  if (velk_cbor_find(&r, map.data(), map.size(), "hosts", &v) == 0 &&
      velk_cbor_type(&v) == VELK_CBOR_TYPE_ARRAY && velk_cbor_enter_array(&v, &it) == 0) {
    // Elements that are not maps are skipped and do not count towards the limit.
    while (!velk_cbor_at_end(&it) && record.hosts.size() < fmt_::kPresenceMaxHosts) {
      if (velk_cbor_type(&it) == VELK_CBOR_TYPE_MAP) {
        velk_presence_host host;
        velk_cbor_value field, t;
        size_t n = 0;
        if (velk_cbor_map_get(&it, "hid", &field) == 0 && velk_cbor_type(&field) == VELK_CBOR_TYPE_BYTES) {
          velk_cbor_copy_bytes(&field, host.hid.data(), host.hid.size(), &n);
        }
        if (velk_cbor_map_get(&it, "t", &field) == 0 && velk_cbor_type(&field) == VELK_CBOR_TYPE_ARRAY &&
            velk_cbor_enter_array(&field, &t) == 0) {
          while (!velk_cbor_at_end(&t)) {
            // One byte more than the longest transport, for the terminator. A text that cannot be
            // copied is passed over and the host is kept.
            char text[fmt_::kPresenceTransportMax + 1];
            size_t length = 0;
            if (velk_cbor_type(&t) == VELK_CBOR_TYPE_TEXT &&
                velk_cbor_copy_string(&t, text, sizeof text, &length) == 0) {
              split_relay(std::string_view(text, length), host);  // the last one wins
            }
            // Leaving the loop on failure matters: an iterator that cannot advance would otherwise
            // be read for ever.
            if (velk_cbor_next(&t) != 0) break;
          }
        }
        record.hosts.push_back(std::move(host));
      }
      if (velk_cbor_next(&it) != 0) break;
    }
  }

  const std::array<uint8_t, 32>* signer = nullptr;
  for (const auto& pub : signers) {
    // The sid is a hash, so each candidate key is hashed and compared; with no match there is no
    // key to check the signature with.
    if (sha256(pub.data(), pub.size()) == sid) signer = &pub;
  }
  if (!signer) return std::nullopt;
  // Rebuilt from the ts found in the map and the received map bytes, not from a fresh encoding,
  // which could differ from what was signed.
  const auto msg = signed_message(record.ts, map);
  if (ed25519_verify(sig, msg.data(), msg.size(), signer->data()) != 1) return std::nullopt;
  // The uid is the caller's own; velk_presence_build writes none into the map.
  record.uid = uid;
  return record;
}
