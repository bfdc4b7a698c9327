// Signatures checked as on a device: the store hands each one to the
// backend's verify responder (responder_verifier.h), and the responder asks
// the core to check it against the key it names. The core here checks a
// stand-in for Ed25519: a key's signature of an entry is a digest of the key
// and the entry's hash, which only that key gives.
#pragma once

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "identity_log_fixture.h"
#include "responder_verifier.h"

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

// The verify responder over `store`'s own identity documents, with a core
// that checks keyed signatures. It holds the store without owning it (the
// store holds it).
inline std::shared_ptr<ResponderVerifier> keyed_verifier(document::DocumentStore& store) {
  DashboardContext ctx;
  ctx.services = std::make_shared<app_base::AppServices>();
  ctx.services->store = std::shared_ptr<document::DocumentStore>(std::shared_ptr<void>{}, &store);
  auto core = std::make_shared<KeyCheckingCore>();
  auto client = sdk::RpcClient::create(core);
  core->client = client;
  return std::make_shared<ResponderVerifier>(std::move(ctx), std::move(client));
}

// Has `log`'s store check every signature it takes from now on.
inline void check_signatures(const IdentityLog& log) { log.store->verifier = keyed_verifier(*log.store); }

}  // namespace velk::dashboard::testing
