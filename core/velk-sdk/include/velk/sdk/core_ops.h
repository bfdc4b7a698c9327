// Typed records of the core's identity listing, and the outcome of handing a
// payload to a peer through the core.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velk/base/result.h"
#include "velk/cbor/value.h"
#include "velk/sdk/peer_address.h"
#include "velk/sdk/sdk_error.h"

namespace velk::sdk {

struct HostEntry {
  Bytes host_id;  // "hostId"
  std::optional<std::string> name;
  std::optional<std::string> role;
  std::vector<std::string> transports;
  int64_t last_seen = 0;  // "lastSeen"
  // The core sends "public" only for public hosts, so a missing key is false.
  bool is_public = false;
  bool operator==(const HostEntry&) const = default;
};

struct SignerEntry {
  Bytes signer_id;  // "signerId"
  std::optional<std::string> name;
  std::optional<std::string> fingerprint;
  bool operator==(const SignerEntry&) const = default;
};

struct IdentityInfo {
  Bytes uid;
  std::optional<std::string> name;
  bool privkey = false;
  std::vector<HostEntry> hosts;
  std::vector<SignerEntry> signers;
  bool join_mode = false;  // "joinMode"
  std::optional<std::string> join_code;     // "joinCode"
  std::optional<uint64_t> join_expires;     // "joinExpires"
  bool operator==(const IdentityInfo&) const = default;
};

enum class PeerSendOutcome : uint8_t { Sent, OutBufferFull };

// Decodes the reply of "identity.list"; the error is the Decode text.
Result<std::vector<IdentityInfo>, std::string> decode_identity_list(const cbor::Value& reply);

}  // namespace velk::sdk
