// PeerClient: a sync session's handle on one peer link's RPC client. It stays
// usable after the link is replaced or removed: its waiting requests then
// fail with 311 "No connection.", later ones time out.
#pragma once

#include <memory>
#include <string>

#include "velk/base/result.h"
#include "velk/cbor/value.h"
#include "velk/sdk/peer_address.h"
#include "velk/sdk/rpc_client.h"

namespace velk::sdk {

class PeerClient {
 public:
  static std::shared_ptr<PeerClient> create(std::shared_ptr<RpcClient> client,
                                            const PeerAddress& peer);

  // The peer route text; the key of the peer's sync session.
  const std::string& label() const { return label_; }
  const Bytes& remote_uid() const { return remote_uid_; }

  // One request; blocks for the reply (at most the client's 15 s), so call it
  // from a blocking-pool job. The error is the SdkError's text.
  Result<cbor::Value, std::string> request(const std::string& op, cbor::Value args) const;

 private:
  PeerClient(std::string label, Bytes remote_uid, std::shared_ptr<RpcClient> client)
      : label_(std::move(label)), remote_uid_(std::move(remote_uid)), client_(std::move(client)) {}

  std::string label_;
  Bytes remote_uid_;
  std::shared_ptr<RpcClient> client_;
};

}  // namespace velk::sdk
