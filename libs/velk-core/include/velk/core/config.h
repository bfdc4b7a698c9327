// The core's settings file velk.conf and its host key. The file's seed
// decides which host this core is, so it is never lost silently: it is
// replaced atomically, and a file that cannot be used is moved aside to
// velk.conf.bad (with a line on standard output) before a new one is made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct velk_core;

// 0 after a successful read; -1 when the file cannot be opened or read (it is
// moved aside); -2 when it was empty (the current settings are written);
// -3 when it is larger than 4096 bytes (it is moved aside).
int velk_core_config_load(velk_core* core);
// Bytes written (positive); -1 when the file cannot be created; -3 when the
// encoding or the write fails. The old file stays in place on failure.
int velk_core_config_save(velk_core* core);

// The "relay" list a save writes: one endpoint per relay client record, in
// list order, then each configured endpoint that no client serves.
std::vector<std::string> velk_core_saved_relay_endpoints(const velk_core* core);
// Keeps an endpoint given to relay.add (at most 4), so that it is saved and
// serves identities created later even when no client could be made now.
void velk_core_remember_relay_endpoint(velk_core* core, const uint8_t address[4], uint16_t port);
// Drops a configured endpoint (relay.remove), so the next save leaves it out.
void velk_core_forget_relay_endpoint(velk_core* core, const uint8_t address[4], uint16_t port);

// The default host name derived from the machine's name (48-byte field).
void velk_default_host_name(char destination[48]);
// The derivation itself: up to the first ".", letters and digits kept (in
// lower case), other runs become one "-", at most 47 characters, no leading
// or trailing "-"; "localhost" gives an empty name.
std::string velk_host_name_from_machine(const std::string& machine);

void velk_host_key_from_seed(velk_core* core, const uint8_t seed[32]);
// Copies the host id, creating and saving a host key first when none exists.
int velk_core_host_id(velk_core* core, uint8_t destination[32]);
void velk_core_host_sign(velk_core* core, const uint8_t* message, size_t length,
                         uint8_t signature[64]);
