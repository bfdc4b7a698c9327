#include "velk/core/net/transport_address.h"

#include <cstring>

#include "velk/core/platform.h"

namespace {

// A run of 1..digits decimal digits in [begin, end) whose value is at most
// `max`; anything else (empty, a sign, a letter, too large) does not parse.
bool parse_decimal(const char* begin, const char* end, unsigned long max, unsigned long* value) {
  if (begin == end || end - begin > 5) return false;
  unsigned long v = 0;
  for (const char* p = begin; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<unsigned long>(*p - '0');
  }
  if (v > max) return false;
  *value = v;
  return true;
}

}  // namespace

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
  // Four dotted octets of 0..255: a larger number is refused rather than cut
  // to its low bits, which would dial some other address.
  uint8_t parsed[4];
  const char* p = start;
  for (int i = 0; i < 4; ++i) {
    const char* end = i < 3 ? static_cast<const char*>(std::memchr(p, '.', static_cast<size_t>(colon - p))) : colon;
    unsigned long value = 0;
    if (end == nullptr || !parse_decimal(p, end, 255, &value)) {
      velk_log("IP addr parse error");
      return 1;
    }
    parsed[i] = static_cast<uint8_t>(value);
    p = end + 1;
  }
  std::memcpy(out, parsed, sizeof parsed);
  return 0;
}

int velk_parse_port(const char* text, size_t, uint16_t* out) {
  if (text == nullptr || out == nullptr) return 1;
  const char* colon = std::strrchr(text, ':');
  if (colon == nullptr) return 1;
  unsigned long value = 0;
  if (!parse_decimal(colon + 1, colon + 1 + std::strlen(colon + 1), 65535, &value) || value == 0) return 1;
  *out = static_cast<uint16_t>(value);
  return 0;
}

// Both parts must parse: a typo in the port would otherwise leave a stale
// port in place and dial it.
int velk_parse_address(const char* text, size_t length, uint8_t address[4], uint16_t* port) {
  int rc = velk_parse_ip(text, length, address);
  if (rc != 0) return rc;
  return velk_parse_port(text, length, port);
}

bool velk_is_relay_url(const char* text, size_t length) {
  return text != nullptr && length >= 8 && std::strncmp(text, "relay://", 8) == 0;
}
