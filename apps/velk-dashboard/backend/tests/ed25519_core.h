// A core that answers "identity.verifyRaw" [key, hash, sign, claim] with
// Ed25519, as a device's core does: for tests whose signatures are real.
#pragma once

#include <cstring>
#include <memory>

#include "velk/cbor/value.h"
#include "velk/core/identity/identity_keys.h"
#include "velk/sdk/frame_codec.h"
#include "velk/sdk/rpc_client.h"

namespace velk::dashboard::testing {

class Ed25519Core final : public sdk::FrameSink {
 public:
  std::weak_ptr<sdk::RpcClient> client;
  Result<void, sdk::SdkError> send(const cbor::Value& frame) override {
    const cbor::Value* op = frame.find("op");
    if (op == nullptr || !op->is_text() || op->as_text() != "identity.verifyRaw") return {};
    const cbor::Array& args = frame.find("args")->as_array();
    const Bytes& key = args.at(0).as_bytes();
    const Bytes& hash = args.at(1).as_bytes();
    const Bytes& sign = args.at(2).as_bytes();
    const Bytes& claim = args.at(3).as_bytes();
    bool valid = false;
    if (key.size() == 32 && hash.size() == 32 && sign.size() == 64) {
      velk_signer_key signer{};
      std::memcpy(signer.public_key, key.data(), 32);
      valid = velk_verify_document(signer, hash.data(), 32, claim.data(), claim.size(), sign.data()) == 0;
    }
    if (auto c = client.lock()) {
      c->dispatch_frame(cbor::Value::map(
          {{cbor::Value::text("ack"), *frame.find("id")}, {cbor::Value::text("data"), cbor::Value::boolean(valid)}}));
    }
    return {};
  }
};

}  // namespace velk::dashboard::testing
