// A core that answers "identity.verifyRaw" [key, hash, sign, claim] at once
// with a test's own check, and the store's verifier that asks it through the
// verify responder, as a device's store asks its core.
#pragma once

#include <memory>
#include <utility>

#include "responder_verifier.h"
#include "velk/cbor/value.h"
#include "velk/sdk/frame_codec.h"
#include "velk/sdk/rpc_client.h"

namespace velk::dashboard::testing {

class VerifyRawCore : public sdk::FrameSink {
 public:
  using Check = bool (*)(const Bytes& key, const Bytes& hash, const Bytes& sign, const Bytes& claim);
  explicit VerifyRawCore(Check check) : check_(check) {}

  std::weak_ptr<sdk::RpcClient> client;
  Result<void, sdk::SdkError> send(const cbor::Value& frame) override {
    const cbor::Value* op = frame.find("op");
    if (op == nullptr || !op->is_text() || op->as_text() != "identity.verifyRaw") return {};
    const cbor::Array& args = frame.find("args")->as_array();
    const bool valid = check_(args.at(0).as_bytes(), args.at(1).as_bytes(), args.at(2).as_bytes(), args.at(3).as_bytes());
    if (auto c = client.lock()) {
      c->dispatch_frame(cbor::Value::map(
          {{cbor::Value::text("ack"), *frame.find("id")}, {cbor::Value::text("data"), cbor::Value::boolean(valid)}}));
    }
    return {};
  }

 private:
  Check check_;
};

// The verify responder over `store`'s own identity documents, with a `Core`
// behind it. It holds the store without owning it (the store holds it).
template <class Core>
std::shared_ptr<ResponderVerifier> verifier_answered_by(document::DocumentStore& store) {
  DashboardContext ctx;
  ctx.services = std::make_shared<app_base::AppServices>();
  ctx.services->store = std::shared_ptr<document::DocumentStore>(std::shared_ptr<void>{}, &store);
  auto core = std::make_shared<Core>();
  auto client = sdk::RpcClient::create(core);
  core->client = client;
  return std::make_shared<ResponderVerifier>(std::move(ctx), std::move(client));
}

}  // namespace velk::dashboard::testing
