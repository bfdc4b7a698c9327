/*
 * Sends requests through one peer's RPC client and folds an error reply and a thrown
 * std::exception alike into an error string, so callers check only the Result.
 */
#include "velk/sdk/sync_engine/peer_client.h"

#include <exception>

namespace velk::sdk {

std::shared_ptr<PeerClient> PeerClient::create(std::shared_ptr<RpcClient> client,
                                               const PeerAddress& peer) {
  return std::shared_ptr<PeerClient>(new PeerClient(peer_route_text(peer), peer.ruid,
                                                    std::move(client)));
}

Result<cbor::Value, std::string> PeerClient::request(const std::string& op,
                                                     cbor::Value args) const {
  try {
    auto reply = client_->request(op, std::move(args));
    if (!reply) return err(reply.error().message());
    return std::move(reply).value();
  } catch (const std::exception& e) {
    // The prefix marks a thrown failure; the message of an error reply passes through without it.
    return err(std::string("join: ") + e.what());
  }
}

}  // namespace velk::sdk
