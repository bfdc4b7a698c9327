/*
 * Takes directory URLs apart and decides whether they point at this machine. The parser accepts ws
 * and wss and checks the host only for being present; the link applies the loopback test to the
 * addresses it resolves. The URL itself comes from the environment, with a built-in one as
 * fallback.
 */
#include "velk/dashboard/directory/directory_url.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>

#include "velk_endpoints.h"

namespace velk::dashboard::directory {

namespace {

Result<DirectoryUrl, std::string> bad(std::string_view url) {
  return err(std::string("bad directory url: ") + std::string(url));
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 6, so two bytes. A stray
    // continuation byte such as 0x80 matches no case and gives 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

Result<DirectoryUrl, std::string> parse_directory_url(std::string_view url) {
  DirectoryUrl out;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else {
    return bad(url);
  }
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) out.target = std::string(rest.substr(slash));
  std::string_view port_text;
  // An IPv6 literal contains colons itself, so its port can be looked for only after the closing
  // bracket.
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return bad(url);
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad(url);
      port_text = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (out.host.empty()) return bad(url);
  // Both "host" and "host:" end up here and get the scheme's default port.
  if (port_text.empty()) {
    out.port = out.tls ? 443 : 80;
  } else {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // The number must use up the whole text: "80a" stops at the letter and is refused, as are "0"
    // and "65536".
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      return bad(url);
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

bool is_loopback_address(std::string_view address) {
  // inet_pton needs a terminating null, which a string_view does not promise.
  const std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool directory_on_this_machine(std::string_view url) {
  auto parsed = parse_directory_url(url);
  return parsed && (parsed->host == "localhost" || is_loopback_address(parsed->host));
}

std::string directory_url_from_environment() {
  const char* value = std::getenv("DIRECTORY");
  // A value that is not UTF-8 counts as unset; otherwise it is returned without being parsed.
  if (value != nullptr && valid_utf8(value)) return value;
  return VELK_DIRECTORY_URL;
}

}  // namespace velk::dashboard::directory
