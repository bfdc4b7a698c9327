// The directory's checks of what a client sends: a publication is the
// identity export signed by one of its own signers together with the claim
// {uid, timestamp}; an unpublish is the claim {op, timestamp} signed by a
// signer of the stored export. Both claims must be recent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velk/base/result.h"
#include "velk/cbor/value.h"

namespace velk::directory_server {

using Bytes = std::vector<std::uint8_t>;

struct Publication {
  Bytes uid;
  std::string name;
  std::int64_t timestamp = 0;
  cbor::Value cert;  // the signed payload as received
  cbor::Value meta;  // the export's `meta`, null without one
  cbor::Value exported;  // the decoded export (its signers check unpublishes)
};

struct Refusal {
  int code;
  std::string msg;
};

// The signature over data with the claim folded in, as the core makes it:
// Ed25519 over SHA-256(data) XOR SHA-256(claim) (SHA-256(data) alone when
// the claim is empty).
bool verify_signature(const Bytes& pubkey, const Bytes& signature, const Bytes& data, const Bytes& claim);

Result<Publication, Refusal> check_publication(const cbor::Value& signed_payload, const Bytes& claim,
                                               std::int64_t now_ms);

// The unpublish of `stored` by `signed_payload`, whose data is the claim.
Result<std::int64_t, Refusal> check_unpublish(const Publication& stored, const cbor::Value& signed_payload,
                                              std::int64_t now_ms);

}  // namespace velk::directory_server
