/*
 * Parses a numeric IPv4 address in place, or starts a thread for a name, and hands back a shared
 * result.
 */
#include "resolver.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <thread>

namespace velk::ice {

std::shared_ptr<Resolution> resolve_ipv4(const std::string& host) {
  auto r = std::make_shared<Resolution>();
  if (inet_pton(AF_INET, host.c_str(), &r->address) == 1) {
    r->ok = true;
    r->done.store(true, std::memory_order_release);
    return r;
  }
  std::thread([r, host] {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0 && list) {
      r->address = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
      r->ok = true;
    }
    if (list) freeaddrinfo(list);
    // Stored last with release order, so a reader that acquires done as true also sees ok and
    // address.
    r->done.store(true, std::memory_order_release);
  }).detach();
  return r;
}

}  // namespace velk::ice
