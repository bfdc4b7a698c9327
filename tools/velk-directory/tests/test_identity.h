// An identity made in the test, signing as the core does (Ed25519 over
// SHA-256(data) XOR SHA-256(claim)), and the frames a client publishes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velk/cbor/value.h"

namespace velk::directory_server::testing {

using Bytes = std::vector<std::uint8_t>;

struct TestIdentity {
  explicit TestIdentity(std::string name);

  // {uid, name, signers: [{signerId, pubkey}]}, encoded.
  Bytes export_bytes() const;
  // {data, uid, signerId, sign}
  cbor::Value sign(const Bytes& data, const Bytes& claim) const;
  // Encoded {uid, timestamp} / {op: "directory.unpublish", timestamp}.
  Bytes publish_claim(std::int64_t timestamp) const;
  static Bytes unpublish_claim(std::int64_t timestamp);

  std::string name;
  Bytes uid;
  Bytes public_key;
  Bytes secret_key;
  Bytes signer_id;
};

}  // namespace velk::directory_server::testing
