// The store's verifier as the backend answers a core: each signature goes to
// the verify responder (verify_request) as the core's
// "identity.verify.request" would, and its answer back to the store. The
// core behind `client` answers "identity.verifyRaw".
#pragma once

#include <memory>
#include <span>
#include <utility>

#include "velk/dashboard/listener_threads.h"
#include "velk/document/hooks.h"

namespace velk::dashboard::testing {

// Puts a call to the verify responder behind the store's verifier interface. Each verify builds a
// request array, passes it to verify_request with the shared context and client, and turns the
// second element of the answer into an outcome. The class keeps no state between calls.
class ResponderVerifier final : public document::SignatureVerifier {
 public:
  ResponderVerifier(DashboardContext ctx, std::shared_ptr<sdk::RpcClient> client)
      : ctx_(std::move(ctx)), client_(std::move(client)) {}
  document::VerifyOutcome verify(std::span<const std::uint8_t> uid, const document::Hash& hash,
                                 const document::Signature& entry, std::span<const std::uint8_t> claim,
                                 std::span<const std::uint8_t>) override {
    const auto text = [](const char* s) { return cbor::Value::text(s); };
    // Copies the range into its own Bytes, so the request does not depend on the caller's spans.
    const auto bytes = [](auto span) { return cbor::Value::bytes(Bytes(span.begin(), span.end())); };
    // An entry without a signer id sends an empty byte string, so the signerId key is present
    // either way.
    const cbor::Value request = cbor::Value::map({{text("id"), cbor::Value::integer(1)},
                                                  {text("uid"), bytes(uid)},
                                                  {text("hash"), bytes(hash.bytes())},
                                                  {text("sign"), cbor::Value::bytes(entry.sign)},
                                                  {text("signerId"), cbor::Value::bytes(entry.signer_id.value_or(Bytes{}))},
                                                  {text("claim"), bytes(claim)}});
    auto answer = verify_request(ctx_, *client_, cbor::Value::array({text("identity.verify.request"), request}));
    // No answer at all gives Unchecked, kept apart from an answer that decides nothing.
    if (!answer) return document::VerifyOutcome::Unchecked;
    const cbor::Value& result = answer->as_array()[1];
    // Tested before as_bool, so a result such as null becomes Unknown and is not counted as an
    // Invalid signature.
    if (!result.is_bool()) return document::VerifyOutcome::Unknown;
    return result.as_bool() ? document::VerifyOutcome::Valid : document::VerifyOutcome::Invalid;
  }

 private:
  DashboardContext ctx_;
  std::shared_ptr<sdk::RpcClient> client_;
};

}  // namespace velk::dashboard::testing
