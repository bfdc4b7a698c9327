/*
 * Turns the public hosts of local identities into signed presence records in the DHT, and merges
 * records found there back into contacts. Going out, the uids to publish are picked first, then
 * each one's hosts are gathered, encoded with the local signer's keys and put under a key derived
 * from the uid. Coming in, a blob has to pass velk_core_check_presence, which yields the decoded
 * record, before velk_core_apply_presence writes its hosts; applying verifies nothing itself. Both
 * directions work on the identity database reached through the core.
 */
#include "core_presence.h"

#include <cstring>
#include <string>
#include <vector>

#include "velk/core/clock.h"
#include "velk/core/core.h"
#include "velk/core/identity/identity_db.h"
#include "velk/core/identity_service.h"
#include "velk/core/platform.h"

namespace {

constexpr size_t kMaxHosts = 8;
constexpr size_t kRelayHostMax = 63;
constexpr const char* kScheme = "relay://";

int64_t ignore_presence_events(void*, int, const uint8_t*, const uint8_t*, size_t) { return -1; }

// "host:port" (with or without the scheme) split at its last ':'.
bool split_endpoint(std::string_view text, velk_presence_host& host) {
  if (text.starts_with(kScheme)) text.remove_prefix(std::strlen(kScheme));
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  unsigned long port = 0;
  for (char c : text.substr(colon + 1)) {
    // Testing the port before each multiplication bounds it at 65535 * 10 + 9, so a long run of
    // digits cannot overflow; "65536" gets through the loop and is caught by the check after it.
    if (c < '0' || c > '9' || port > 65535) return false;
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (port > 65535) return false;
  host.relay_host = std::string(text.substr(0, std::min(colon, kRelayHostMax)));
  host.relay_port = static_cast<uint16_t>(port);
  return true;
}

std::vector<velk_presence_host> public_hosts(velk_core* core, const uint8_t uid[32]) {
  std::vector<velk_presence_host> out;
  const std::vector<velk_host>* hosts = velk_identity_hosts(velk_core_identities(core), uid);
  for (size_t i = 0; hosts != nullptr && i < hosts->size() && out.size() < kMaxHosts; ++i) {
    const velk_host& h = (*hosts)[i];
    if (!h.is_public) continue;
    velk_presence_host p;
    std::memcpy(p.hid.data(), h.host_id, 32);
    bool found = false;
    for (const auto& t : h.transports) {
      std::string_view text(t, strnlen(t, sizeof t));
      if (text.starts_with(kScheme)) {
        found = split_endpoint(text, p);
        // The first relay transport decides; if it does not parse, later ones are not tried and
        // the core's first relay endpoint is used instead.
        break;
      }
    }
    if (!found && core->relay_endpoint_count > 0) found = split_endpoint(core->relay_endpoints[0], p);
    // A public host without a relay is still published, with an empty name and port 0, which
    // velk_core_apply_presence skips.
    if (!found) p = {p.hid, {}, 0};
    out.push_back(p);
  }
  return out;
}

}  // namespace

int velk_core_publish_presence(velk_core* core, velk_dht_node& node, const uint8_t uid[32]) {
  velk_identity_db* db = velk_core_identities(core);
  const velk_signer* signer = velk_identity_local_signer(db, uid);
  if (signer == nullptr) return -1;
  std::vector<velk_presence_host> hosts = public_hosts(core, uid);
  if (hosts.empty()) return 0;
  const auto ts = static_cast<uint32_t>(velk_clock_wall_seconds());
  std::vector<uint8_t> blob = velk_presence_build(signer->public_key, signer->private_key, ts, hosts);
  if (blob.empty()) {
    velk_log("Failed to encode presence CBOR");
    return -1;
  }
  velk_dht_id owner;
  std::memcpy(owner.data(), uid, 32);
  // The timestamp inside the signed blob doubles as the sequence number of the put, so both must
  // come from the same clock reading.
  if (node.put_mutable(velk_presence_key(owner), ts, blob, ignore_presence_events, nullptr) < 0) {
    velk_log("Failed to store presence in DHT");
    return -1;
  }
  return 0;
}

int velk_core_publish_all(velk_core* core, velk_dht_node& node) {
  velk_identity_db* db = velk_core_identities(core);
  std::vector<velk_id32> locals;
  for (const velk_identity& id : db->records) {
    if (id.has_private_key && velk_identity_local_signer(db, id.uid) != nullptr) {
      // Uids are collected before anything is published, so the walk over the records is finished
      // by then.
      locals.push_back(velk_id32_from(id.uid));
    }
  }
  int published = 0;
  for (const velk_id32& uid : locals) {
    if (velk_core_publish_presence(core, node, uid.data()) == 0) ++published;
  }
  return published;
}

std::optional<velk_presence> velk_core_check_presence(velk_core* core, const uint8_t uid[32],
                                                      std::span<const uint8_t> blob) {
  const velk_identity* contact = velk_identity_find(velk_core_identities(core), uid);
  if (contact == nullptr || contact->signer_count <= 0) return std::nullopt;
  std::vector<std::array<uint8_t, 32>> signers;
  // Bounded by the array size as well as the stored count, so a larger count cannot read past the
  // signers.
  for (int i = 0; i < contact->signer_count && i < kVelkMaxSigners; ++i) {
    std::array<uint8_t, 32> key;
    std::memcpy(key.data(), contact->signers[i].public_key, 32);
    signers.push_back(key);
  }
  velk_dht_id owner;
  std::memcpy(owner.data(), uid, 32);
  return velk_presence_verify(blob, owner, signers);
}

void velk_core_apply_presence(velk_core* core, const uint8_t uid[32], const velk_presence& record) {
  for (const velk_presence_host& h : record.hosts) {
    // The record may list the host this core runs on, which needs no relay route to itself.
    if (std::memcmp(h.hid.data(), core->host_id, 32) == 0) continue;
    if (h.relay_host.empty() || h.relay_port == 0) continue;
    velk_host host;
    std::memcpy(host.host_id, h.hid.data(), 32);
    // Rebuilds the scheme, host and port text that split_endpoint reads.
    std::string transport = std::string(kScheme) + h.relay_host + ":" + std::to_string(h.relay_port);
    velk_copy_text(host.transports[0], sizeof host.transports[0], transport.c_str());
    host.transport_count = 1;
    velk_copy_text(host.role, sizeof host.role, "dht");
    velk_identity_update_host(velk_core_identities(core), uid, host);
  }
}
