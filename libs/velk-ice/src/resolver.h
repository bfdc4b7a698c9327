// Looks up the STUN server's IPv4 address off the caller's thread: a name
// lookup may block for seconds, and the agent's loop must not.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <string>

namespace velk::ice {

struct Resolution {
  std::atomic<bool> done{false};
  bool ok = false;           // valid once done
  in_addr address{};
};

// A dotted address resolves at once; a name on a detached thread. The
// result stays valid for whoever still holds it, even after the agent died.
std::shared_ptr<Resolution> resolve_ipv4(const std::string& host);

}  // namespace velk::ice
