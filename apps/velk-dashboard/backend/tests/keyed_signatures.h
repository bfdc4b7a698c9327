// Signatures checked as on a device: the store hands each one to the
// backend's verify responder, as the core's verify request does, and the
// responder asks the core to check it against the key it names. The core
// here checks a stand-in for Ed25519: a key's signature of an entry is a
// digest of the key and the entry's hash, which only that key gives.
#pragma once

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "identity_log_fixture.h"
#include "velk/dashboard/listener_threads.h"
#include "velk/document/hooks.h"

namespace velk::dashboard::testing {

inline Bytes keyed_signature(const Bytes& key, const document::Hash& hash) {
  Bytes in = key;
  in.insert(in.end(), hash.bytes().begin(), hash.bytes().end());
  const document::Hash digest = document::sha256_digest(in);
  Bytes out(digest.bytes().begin(), digest.bytes().end());
  out.insert(out.end(), digest.bytes().begin(), digest.bytes().end());
  return out;
}

// The identity `uid`'s signature of `item` naming the signer `id`, made
// with `key` (whose hash `id` may or may not be).
inline document::Signature signature_by(const Bytes& uid, const document::SyncItem& item, const Bytes& id,
                                        const Bytes& key) {
  return document::Signature{uid, "ed25519", keyed_signature(key, item.hash), id, std::nullopt};
}

// `item` signed by signer n alone, with its own key.
inline document::SyncItem signed_by(document::SyncItem item, const Bytes& uid, std::uint8_t n) {
  item.signatures = std::vector<document::Signature>{signature_by(uid, item, signer_id(n), signer_key(n))};
  return item;
}

// A core that answers "identity.verifyRaw" [key, hash, sign, claim] at once.
class KeyCheckingCore final : public sdk::FrameSink {
 public:
  std::weak_ptr<sdk::RpcClient> client;
  Result<void, sdk::SdkError> send(const cbor::Value& frame) override {
    const cbor::Value* op = frame.find("op");
    if (op == nullptr || !op->is_text() || op->as_text() != "identity.verifyRaw") return {};
    const cbor::Array& args = frame.find("args")->as_array();
    const auto hash = document::Hash::from_bytes(args.at(1).as_bytes());
    const bool valid = hash && args.at(2).as_bytes() == keyed_signature(args.at(0).as_bytes(), *hash);
    if (auto c = client.lock()) {
      c->dispatch_frame(cbor::Value::map(
          {{cbor::Value::text("ack"), *frame.find("id")}, {cbor::Value::text("data"), cbor::Value::boolean(valid)}}));
    }
    return {};
  }
};

// The store's verifier: the backend's verify responder over the store's own
// identity documents. It holds the store without owning it (the store
// holds it).
class ResponderVerifier final : public document::SignatureVerifier {
 public:
  explicit ResponderVerifier(document::DocumentStore& store) {
    ctx_.services = std::make_shared<app_base::AppServices>();
    ctx_.services->store = std::shared_ptr<document::DocumentStore>(std::shared_ptr<void>{}, &store);
    auto core = std::make_shared<KeyCheckingCore>();
    client_ = sdk::RpcClient::create(core);
    core->client = client_;
  }
  document::VerifyOutcome verify(std::span<const std::uint8_t> uid, const document::Hash& hash,
                                 const document::Signature& entry, std::span<const std::uint8_t> claim,
                                 std::span<const std::uint8_t>) override {
    const auto bytes = [](auto span) { return cbor::Value::bytes(Bytes(span.begin(), span.end())); };
    const cbor::Value request = cbor::Value::map({{cbor::Value::text("id"), cbor::Value::integer(1)},
                                                  {cbor::Value::text("uid"), bytes(uid)},
                                                  {cbor::Value::text("hash"), bytes(hash.bytes())},
                                                  {cbor::Value::text("sign"), cbor::Value::bytes(entry.sign)},
                                                  {cbor::Value::text("signerId"), cbor::Value::bytes(entry.signer_id.value_or(Bytes{}))},
                                                  {cbor::Value::text("claim"), bytes(claim)}});
    auto answer = verify_request(ctx_, *client_, cbor::Value::array({cbor::Value::text("identity.verify.request"), request}));
    if (!answer) return document::VerifyOutcome::Unchecked;
    const cbor::Value& result = answer->as_array()[1];
    if (!result.is_bool()) return document::VerifyOutcome::Unknown;
    return result.as_bool() ? document::VerifyOutcome::Valid : document::VerifyOutcome::Invalid;
  }

 private:
  DashboardContext ctx_;
  std::shared_ptr<sdk::RpcClient> client_;
};

// Has `log`'s store check every signature it takes from now on.
inline void check_signatures(const IdentityLog& log) {
  log.store->verifier = std::make_shared<ResponderVerifier>(*log.store);
}

}  // namespace velk::dashboard::testing
