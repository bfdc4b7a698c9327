// The two listeners on the core's "signals" stream: the contact refresh
// runs the core mirror once the stream is open and on every "identity" or
// "contactRequest" signal; the identity-verify responder answers the core's requests to
// check a signature made by a signer of one of our identity documents.
//
// Each holds its own reference to the app link's client and calls the core
// without the app mutex. When the stream ends (the link to the core went
// down), each subscribes again with a growing back-off; once a stream is
// open, at start as after such a loss, the contact refresh runs one mirror
// pass for what changed before.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "velk/cbor/value.h"
#include "velk/dashboard/dashboard_context.h"
#include "velk/sdk/clock.h"
#include "velk/sdk/rpc_client.h"

namespace velk::dashboard {

// 1, 2, 4, 8, 16, 30, 30... seconds between subscribe attempts.
inline constexpr std::chrono::seconds kResubscribeFirst{1};
inline constexpr std::chrono::seconds kResubscribeMax{30};

// Bodies of the two threads; they return only when `keep_running` says so
// (tests), never in the program.
struct ListenerControl {
  std::shared_ptr<sdk::Clock> clock = sdk::system_clock();
  std::function<bool()> keep_running = [] { return true; };
};

void run_contact_refresh(SharedContext ctx, std::shared_ptr<sdk::RpcClient> client, ListenerControl control);
void run_identity_verify(SharedContext ctx, std::shared_ptr<sdk::RpcClient> client, ListenerControl control);

// Detached plain threads running the two bodies.
void start_contact_refresh(SharedContext ctx, std::shared_ptr<sdk::RpcClient> client);
void start_identity_verify(SharedContext ctx, std::shared_ptr<sdk::RpcClient> client);

// Whether the identity `uid`'s document names the signer `signer_id`, now or
// as removed: verify_request answers for it, so a null from the core for it
// means the check was not made (no admin app listened, or this one's call
// to the core failed).
bool knows_signer(const DashboardContext& ctx, const Bytes& uid, const Bytes& signer_id);

// The verification answer for one stream item: nothing for an item that is
// not a well-formed request; otherwise [id, true/false/null] as sent to
// "identity.verify.response". A missing claim is the empty claim.
std::optional<cbor::Value> verify_request(const DashboardContext& ctx, sdk::RpcClient& client,
                                          const cbor::Value& item);

}  // namespace velk::dashboard
