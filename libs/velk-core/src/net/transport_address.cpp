#include "velk/core/net/transport_address.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "velk/core/platform.h"

int velk_parse_ip(const char* text, size_t, uint8_t out[4]) {
  if (text == nullptr || out == nullptr) return 1;
  const char* start = text;
  if (const char* slash = std::strchr(text, '/')) {
    // Skips "//" of a scheme; a text that ends right after the slash has no host.
    start = slash[1] == '\0' ? slash + 1 : slash + 2;
  }
  const char* colon = std::strchr(start, ':');
  if (colon == nullptr) {
    velk_log("IP addr parse error");
    return 1;
  }
  size_t host_length = static_cast<size_t>(colon - start);
  if (host_length > 15) {
    velk_log("Parse error, IP part seems too long");
    return 1;
  }
  if (host_length < 7) {
    velk_log("Parse error, IP part seems too short");
    return 1;
  }
  std::string host(start, host_length);
  const char* p = host.c_str();
  for (int i = 0; i < 4; ++i) {
    char* end = nullptr;
    long value = std::strtol(p, &end, 10);
    if (end == p || (i < 3 && *end != '.')) {
      velk_log("IP addr parse error");
      return 1;
    }
    out[i] = static_cast<uint8_t>(value & 0xFF);
    p = end + 1;
  }
  return 0;
}

int velk_parse_port(const char* text, size_t, uint16_t* out) {
  if (text == nullptr || out == nullptr) return 1;
  const char* colon = std::strrchr(text, ':');
  if (colon == nullptr) return 1;
  auto value = static_cast<uint16_t>(std::strtoul(colon + 1, nullptr, 10) & 0xFFFF);
  if (value == 0) return 1;
  *out = value;
  return 0;
}

int velk_parse_address(const char* text, size_t length, uint8_t address[4], uint16_t* port) {
  int rc = velk_parse_ip(text, length, address);
  if (rc == 0) velk_parse_port(text, length, port);
  return rc;
}

bool velk_is_relay_url(const char* text, size_t length) {
  return text != nullptr && length >= 8 && std::strncmp(text, "relay://", 8) == 0;
}
