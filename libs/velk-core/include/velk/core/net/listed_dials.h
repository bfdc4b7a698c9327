// Dials of contacts' hosts at the addresses their host entries list, and
// which of those addresses failed to connect since the host was last
// reached. Dialling passes over an address that failed, so that the host's
// other addresses get their turn; once every one has failed, the host is
// looked up in the DHT as one that lists none (a laptop that moved, a relay
// that came up after the contact stored a LAN address).
//
// Owned by the connection pool; core thread only. Connections are named by
// cid, which is never reused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct velk_listed_host {
  std::array<uint8_t, 32> ruid{}, rhid{};
  bool operator==(const velk_listed_host&) const = default;
};
velk_listed_host velk_listed_host_of(const uint8_t* ruid, const uint8_t* rhid);
// The host's uid and host id as one key (the subject of its log lines).
std::string velk_listed_host_key(const velk_listed_host& host);

class velk_listed_dials {
 public:
  // Hosts whose failures are remembered; beyond it the oldest is forgotten
  // and tried from its first address again.
  static constexpr size_t kMaxHosts = 256;

  // Connection `cid` dials `url`, an address the host entry lists.
  void dialled(uint32_t cid, const velk_listed_host& host, std::string_view url);
  // A link to the host (connection `cid`, dialled or not) is up: its dial
  // is done with, and the host's failed addresses are forgotten.
  void reached(uint32_t cid, const velk_listed_host& host);
  // The connection ended. When it dialled a listed address and never
  // reached its host, that address now counts as failed: the host.
  std::optional<velk_listed_host> ended(uint32_t cid);
  bool failed(const velk_listed_host& host, std::string_view url) const;
  void forget(const velk_listed_host& host);

 private:
  struct dial {
    uint32_t cid = 0;
    velk_listed_host host;
    std::string url;
  };
  struct failures {
    velk_listed_host host;
    std::vector<std::string> urls;
  };
  std::vector<dial> dials_;         // at most one per pool slot
  std::vector<failures> failures_;  // oldest first
};
