#include "velk/core/config.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "velk/core/cbor.h"
#include "velk/core/config_format.h"
#include "velk/core/core.h"
#include "velk/core/core_files.h"
#include "velk/core/ed25519.h"
#include "velk/core/identity/store_files.h"
#include "velk/core/net/transport_address.h"
#include "velk/core/platform.h"

namespace {

constexpr size_t kHostNameMax = kVelkHostNameSize - 1;

// The file cannot be used: keep it for its owner to inspect (it may hold the
// only copy of the host seed) rather than overwrite it with a new identity.
// An earlier bad copy is kept too: the next one goes to velk.conf.bad.N.
void move_aside(const char* reason) {
  std::string moved = velk_move_aside(velk_conf::kFileName, velk_core_file_ops());
  if (!moved.empty()) {
    printf("%s %s; moved it to %s and starting a new one\n", velk_conf::kFileName, reason,
           moved.c_str());
  } else {
    printf("%s %s, and it could not be moved to %s\n", velk_conf::kFileName, reason,
           velk_conf::kBadFileName);
  }
}

size_t encode(velk_core* core, uint8_t* buffer, size_t size) {
  velk_cbor_writer w;
  if (velk_cbor_writer_init(&w, buffer, size) != 0) return 0;
  velk_cbor_append_string(&w, velk_conf::kVersionKey, velk_conf::kVersion);
  if (core->host_key_present) {
    velk_cbor_append_bytes(&w, velk_conf::kIdKey, core->host_id, sizeof core->host_id);
    velk_cbor_append_bytes(&w, velk_conf::kHostSeedKey, core->host_seed, sizeof core->host_seed);
  }
  if (core->host_name[0] != '\0') {
    velk_cbor_append_string(&w, velk_conf::kHostNameKey, core->host_name);
  }
  std::vector<std::string> relays = velk_core_saved_relay_endpoints(core);
  if (!relays.empty()) {
    velk_cbor_open_array(&w, velk_conf::kRelayKey);
    for (const std::string& relay : relays) velk_cbor_append_text_item(&w, relay.c_str());
    velk_cbor_close_array(&w);
  }
  return velk_cbor_writer_finish(&w);
}

// A crash while saving leaves either the old file or the new one, never
// none or half of one: losing it would make this core a new host.
int write_replacing(const uint8_t* bytes, size_t length) {
  int status = velk_write_file_atomic(velk_conf::kFileName, bytes, length, nullptr, velk_core_file_ops());
  if (status == -1) {
    velk_log("could not open configuration db");
    return -1;
  }
  if (status != 0) {
    velk_log("error writing configuration");
    return -3;
  }
  return static_cast<int>(length);
}

void read_host_key(velk_core* core, const uint8_t* bytes, size_t length) {
  velk_cbor_reader r;
  velk_cbor_value seed;
  if (velk_cbor_find(&r, bytes, length, velk_conf::kHostSeedKey, &seed) == 0 &&
      velk_cbor_type(&seed) == VELK_CBOR_TYPE_BYTES) {
    uint8_t copy[32];
    size_t got = 0;
    if (velk_cbor_copy_bytes(&seed, copy, sizeof copy, &got) != 0 || got != sizeof copy) {
      velk_log("velk.conf: hostSeed has the wrong length; creating a new host key");
    } else {
      velk_host_key_from_seed(core, copy);
    }
    explicit_bzero(copy, sizeof copy);
    return;
  }
  velk_cbor_value id;
  if (velk_cbor_find(&r, bytes, length, velk_conf::kIdKey, &id) == 0) {
    velk_log("velk.conf has a host id but no host key; this core becomes a new host");
  }
}

void read_host_name(velk_core* core, const uint8_t* bytes, size_t length) {
  velk_cbor_reader r;
  velk_cbor_value name;
  if (velk_cbor_find(&r, bytes, length, velk_conf::kHostNameKey, &name) == 0 &&
      velk_cbor_type(&name) == VELK_CBOR_TYPE_TEXT &&
      velk_cbor_copy_string(&name, core->host_name, sizeof core->host_name, nullptr) != 0) {
    core->host_name[0] = '\0';  // too long for the field: fall back to the default
  }
  if (core->host_name[0] == '\0') velk_default_host_name(core->host_name);
}

bool configured_before(const velk_core* core, const char* endpoint, int count) {
  for (int i = 0; i < count; ++i) {
    if (std::strcmp(core->relay_endpoints[i], endpoint) == 0) return true;
  }
  return false;
}

void read_relays(velk_core* core, const uint8_t* bytes, size_t length) {
  core->relay_endpoint_count = 0;
  velk_cbor_reader r;
  velk_cbor_value relays;
  velk_cbor_value it;
  if (velk_cbor_find(&r, bytes, length, velk_conf::kRelayKey, &relays) != 0 ||
      velk_cbor_enter_array(&relays, &it) != 0) {
    return;
  }
  while (!velk_cbor_at_end(&it) && core->relay_endpoint_count < kVelkMaxRelayEndpoints) {
    char* slot = core->relay_endpoints[core->relay_endpoint_count];
    // A text too long for its field is skipped rather than kept cut short.
    // The file lists an endpoint once per identity it serves; a repeat does
    // not take one of the four places from a further endpoint.
    if (velk_cbor_type(&it) == VELK_CBOR_TYPE_TEXT &&
        velk_cbor_copy_string(&it, slot, kVelkRelayEndpointSize, nullptr) == 0 &&
        !configured_before(core, slot, core->relay_endpoint_count)) {
      core->relay_endpoint_count++;
    }
    if (velk_cbor_next(&it) != 0) break;
  }
}

}  // namespace

std::vector<std::string> velk_core_saved_relay_endpoints(const velk_core* core) {
  std::vector<std::string> saved;
  if (core->services.relays) saved = core->services.relays->endpoints();
  // Configured endpoints without a client (no local identity yet, -n, more
  // than 3 identities) stay in the file until relay.remove drops them.
  for (int i = 0; i < core->relay_endpoint_count; ++i) {
    std::string endpoint = core->relay_endpoints[i];
    bool listed = false;
    for (const std::string& s : saved) listed = listed || s == endpoint;
    if (!listed) saved.push_back(endpoint);
  }
  return saved;
}

void velk_core_remember_relay_endpoint(velk_core* core, const uint8_t address[4], uint16_t port) {
  char endpoint[kVelkRelayEndpointSize];
  snprintf(endpoint, sizeof endpoint, "%d.%d.%d.%d:%d", address[0], address[1], address[2], address[3], port);
  if (configured_before(core, endpoint, core->relay_endpoint_count)) return;
  if (core->relay_endpoint_count >= kVelkMaxRelayEndpoints) return;
  std::memcpy(core->relay_endpoints[core->relay_endpoint_count++], endpoint, sizeof endpoint);
}

void velk_core_forget_relay_endpoint(velk_core* core, const uint8_t address[4], uint16_t port) {
  int kept = 0;
  for (int i = 0; i < core->relay_endpoint_count; ++i) {
    uint8_t ip[4];
    uint16_t p = 0;
    bool same = velk_parse_address(core->relay_endpoints[i], 0, ip, &p) == 0 &&
                std::memcmp(ip, address, 4) == 0 && p == port;
    if (same) continue;
    if (kept != i) std::memcpy(core->relay_endpoints[kept], core->relay_endpoints[i], kVelkRelayEndpointSize);
    kept++;
  }
  for (int i = kept; i < core->relay_endpoint_count; ++i) core->relay_endpoints[i][0] = '\0';
  core->relay_endpoint_count = kept;
}

int velk_core_config_save(velk_core* core) {
  uint8_t buffer[velk_conf::kMaxSize];
  size_t length = encode(core, buffer, sizeof buffer);
  if (length == 0) {
    velk_log("error writing configuration");
    return -3;
  }
  return write_replacing(buffer, length);
}

int velk_core_config_load(velk_core* core) {
  if (core->host_name[0] == '\0') velk_default_host_name(core->host_name);
  errno = 0;
  int fd = velk_fs_open(velk_conf::kFileName);
  if (fd < 0 && errno == ENOENT) {
    // The first start: there is nothing to read, and the settings are
    // written as for an empty file. Reading creates nothing.
    velk_core_config_save(core);
    return -2;
  }
  if (fd < 0) {
    velk_log("Error opening file! Configuration could not be loaded! velk.conf");
    move_aside("could not be opened");
    return -1;
  }
  off_t size = velk_fs_lseek(fd, 0, SEEK_END);
  velk_fs_lseek(fd, 0, SEEK_SET);
  if (size == 0) {
    velk_fs_close(fd);
    velk_core_config_save(core);
    return -2;
  }
  if (size < 0) {
    velk_fs_close(fd);
    move_aside("could not be read");
    return -1;
  }
  if (size > static_cast<off_t>(velk_conf::kMaxSize)) {
    velk_log("Configuration load, file too large (4KiB limit). Found: %i bytes.",
             static_cast<int>(size));
    velk_fs_close(fd);
    move_aside("is larger than 4096 bytes");
    return -3;
  }
  uint8_t buffer[velk_conf::kMaxSize];
  ssize_t got = velk_fs_read(fd, buffer, static_cast<size_t>(size));
  velk_fs_close(fd);
  if (got < 0) {
    move_aside("could not be read");
    return -1;
  }
  if (got != size) {
    velk_log("Configuration failed to read %i bytes, got %i.", static_cast<int>(size),
             static_cast<int>(got));
  }
  size_t length = static_cast<size_t>(got);
  velk_cbor_reader r;
  if (velk_cbor_reader_init(&r, buffer, length) != 0 ||
      velk_cbor_type(&r.root) != VELK_CBOR_TYPE_MAP) {
    move_aside("is not a settings map");
    return -1;
  }
  read_host_key(core, buffer, length);
  read_host_name(core, buffer, length);
  read_relays(core, buffer, length);
  explicit_bzero(buffer, sizeof buffer);
  return 0;
}

std::string velk_host_name_from_machine(const std::string& machine) {
  std::string name;
  for (char c : machine) {
    if (c == '.' || name.size() == kHostNameMax) break;
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x80 && isalnum(u)) {
      name.push_back(static_cast<char>(tolower(u)));
    } else if (!name.empty() && name.back() != '-') {
      name.push_back('-');
    }
  }
  while (!name.empty() && name.back() == '-') name.pop_back();
  return name == "localhost" ? std::string() : name;
}

void velk_default_host_name(char destination[48]) {
  char machine[255] = {};
  std::string name;
  if (gethostname(machine, sizeof machine - 1) == 0) name = velk_host_name_from_machine(machine);
  snprintf(destination, kVelkHostNameSize, "%s", name.c_str());
}

void velk_host_key_from_seed(velk_core* core, const uint8_t seed[32]) {
  ed25519_create_keypair(core->host_id, core->host_private_key, seed);
  memcpy(core->host_seed, seed, sizeof core->host_seed);
  core->host_key_present = 1;
}

int velk_core_host_id(velk_core* core, uint8_t destination[32]) {
  if (!core->host_key_present) {
    velk_log("Creating new host key");
    uint8_t seed[32];
    velk_platform_fill_random(nullptr, seed, sizeof seed);
    velk_host_key_from_seed(core, seed);
    explicit_bzero(seed, sizeof seed);
    velk_core_config_save(core);
    velk_log("New host id: %02x %02x %02x", core->host_id[0], core->host_id[1], core->host_id[2]);
  }
  memcpy(destination, core->host_id, sizeof core->host_id);
  return 32;
}

void velk_core_host_sign(velk_core* core, const uint8_t* message, size_t length,
                         uint8_t signature[64]) {
  uint8_t id[32];
  velk_core_host_id(core, id);
  ed25519_sign(signature, message, length, core->host_private_key);
}
