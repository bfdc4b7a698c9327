// Signing and checking document signatures through the core, whose identity
// keys never leave it. Each core call holds the app mutex of the KernelLink
// for the whole request (up to the 15 s deadline), so calls to the core made
// through the link run one at a time. The blocking forms are what the
// document store calls on its executor's blocking pool; the *_async forms
// put the call on the current executor's blocking pool themselves.
#pragma once

#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <string>

#include "velk/base/result.h"
#include "velk/cbor/value.h"
#include "velk/document/hooks.h"
#include "velk/sdk/app.h"
#include "velk/base/guarded.h"

namespace velk::sdk {

// The app mutex around the connected App (absent before the first connect).
using KernelLink = Guarded<std::unique_ptr<App>>;

using document::VerifyOutcome;

class CoreSigner final : public document::DocumentSigner {
 public:
  explicit CoreSigner(std::shared_ptr<KernelLink> link) : link_(std::move(link)) {}

  // "identity.sign" of [uid, hash, claim] under the app mutex.
  Result<document::Signature, std::string> sign(std::span<const uint8_t> uid, const document::Hash& hash,
                                                std::span<const uint8_t> claim) override;
  std::future<Result<document::Signature, std::string>> sign_async(Bytes uid, document::Hash hash, Bytes claim);

 private:
  std::shared_ptr<KernelLink> link_;
};

class CoreVerifier final : public document::SignatureVerifier {
 public:
  explicit CoreVerifier(std::shared_ptr<KernelLink> link) : link_(std::move(link)) {}

  // Whether the application holds a key for the signer `signer_id` of the
  // identity `uid` (the identity documents it keeps).
  using KnownSigner = std::function<bool(const Bytes& uid, const Bytes& signer_id)>;
  // The core answers "identity.verify" with null when it holds no key for
  // the signer and no admin app answered in its place: none was listening,
  // or the one that was could not make the check. For a signer that
  // `known` names, such a null is a check not made (Unchecked), not an
  // unknown signer. Safe to call while checks run.
  void set_known_signer(KnownSigner known);

  // "identity.verifyGenesis" when the entry's uid is the 32-byte hash itself,
  // else "identity.verify". Never fails: a check the core answered "no" to,
  // or whose entry fields it refused, is Invalid; a check that could not be
  // made (a full core, a time-out, a lost link, a poisoned app mutex, a
  // failed job) is Unchecked, so the entry is tried again later instead of
  // being refused as forged.
  VerifyOutcome verify(std::span<const uint8_t> uid, const document::Hash& hash,
                       const document::Signature& entry, std::span<const uint8_t> claim,
                       std::span<const uint8_t> data) override;
  // The same for each request, with up to kChecksInFlight requests sent
  // under one hold of the app mutex before their replies are awaited: the
  // core answers them in turn while the link carries the others.
  std::vector<VerifyOutcome> verify_all(std::span<const document::VerifyRequest> requests) override;
  static constexpr std::size_t kChecksInFlight = 64;
  std::future<VerifyOutcome> verify_async(document::Hash hash, document::Signature entry, Bytes claim,
                                          Bytes data);

 private:
  std::shared_ptr<KernelLink> link_;
  std::shared_ptr<const KnownSigner> known() const;
  mutable std::mutex known_mutex_;
  std::shared_ptr<const KnownSigner> known_;  // under known_mutex_
};

// The sync runner's record of one peer session; calls go to the peer
// application through the core and take no app mutex.
struct PeerRpc {
  std::string route;
  Bytes peer_id;
  std::shared_ptr<RpcClient> client;

  std::future<Result<cbor::Value, std::string>> call(std::string op, cbor::Value args) const;
};

// The value's CBOR bytes, or "cbor encode: {}".
Result<Bytes, std::string> encode_cbor(const cbor::Value& value);
// {"data", "uid", "signerId", "sign"} from an "identity.sign" reply, or
// "sign: missing uid" / "sign: missing signerId" / "sign: missing sign".
Result<cbor::Value, std::string> signed_from_sign_reply(Bytes data, const cbor::Value& reply);

}  // namespace velk::sdk
