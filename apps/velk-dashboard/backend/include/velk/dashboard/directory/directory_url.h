// The directory URL as the client reads it: "ws://host[:port][/path]" for a
// directory on this machine (tests, a local test server) and
// "wss://host[:port][/path]" for everything else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "velk/base/result.h"

namespace velk::dashboard::directory {

struct DirectoryUrl {
  bool tls = false;
  std::string host;  // without the brackets of an IPv6 literal
  std::uint16_t port = 0;
  std::string target = "/";
};

// "bad directory url: {}" for anything else (other schemes, a missing host,
// a port outside 1..65535).
Result<DirectoryUrl, std::string> parse_directory_url(std::string_view url);

// Whether an address text names this machine (127.0.0.0/8, ::1).
bool is_loopback_address(std::string_view address);

// Whether the URL's host is this machine (a loopback address, or
// "localhost"). The built-in default is such a URL, so that a build talks to
// no directory until its owner sets one up: a directory on this machine that
// does not answer means none is set up, where one elsewhere that does not
// answer is out of reach. A URL that does not parse names no machine: false.
bool directory_on_this_machine(std::string_view url);

// The URL the client uses: the DIRECTORY environment variable when it is
// set and valid UTF-8, else the built-in default.
std::string directory_url_from_environment();

}  // namespace velk::dashboard::directory
