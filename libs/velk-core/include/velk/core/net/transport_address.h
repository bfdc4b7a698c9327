// Transport URLs of hosts: "velk://a.b.c.d:port" (direct TCP) and
// "relay://a.b.c.d:port" (reached through the relay at that address), and
// bare "a.b.c.d:port" relay endpoints. Texts are NUL-terminated; the length
// arguments are accepted for callers that pass them and are not used.
#pragma once

#include <cstddef>
#include <cstdint>

// The host part: after the first "/" plus two characters when the text holds
// a "/", up to the next ":"; four dotted decimals of 0..255, most significant
// first. 0, or 1 after logging why (out is left unchanged then).
int velk_parse_ip(const char* text, size_t length, uint8_t out[4]);
// The decimal after the last ":", 1..65535 and nothing else; 0, or 1.
int velk_parse_port(const char* text, size_t length, uint16_t* out);
// velk_parse_ip then velk_parse_port; 0 only when both parse (a port that
// does not parse leaves *port unchanged and fails the whole).
int velk_parse_address(const char* text, size_t length, uint8_t address[4], uint16_t* port);
bool velk_is_relay_url(const char* text, size_t length);
