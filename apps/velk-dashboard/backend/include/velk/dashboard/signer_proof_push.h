// Identity documents to the core: the proof of this device's signer. A core
// that does not know one of our identities takes a request or an answer
// signed by this device's key only with the identity's genesis and the
// document's entries that made the key a signer; the core keeps them with
// the identity and sends them in every certificate. Handed again whenever
// it changed since this program last handed it; the core keeps what proves
// its own signer and refuses the rest. The proof is built again only when
// the identity's log changed (its version moved), from the entries it can
// hold (signer_edit_log.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "velk/cbor/value.h"
#include "velk/dashboard/signer_edit_log.h"
#include "velk/document/store.h"

namespace velk::dashboard {

struct MirrorEnv;

class SignerProofPusher {
 public:
  void run(const MirrorEnv& env);

 private:
  // One identity's proof, as of one version of its log.
  struct Held {
    std::optional<std::int64_t> version;  // of the log `proof` was built from
    SignerEditLog log;
    std::optional<cbor::Value> proof;   // none: nothing to hand
    std::optional<cbor::Value> handed;  // the proof the core last took
  };
  // The proof of `root` from the entries `held` keeps, read on as far as
  // the log goes (from its start when not `versioned`); none when a read
  // failed.
  static std::optional<std::optional<cbor::Value>> build(const document::DocumentStore& store,
                                                         const document::Hash& root, Held& held, bool versioned);

  std::map<std::vector<std::uint8_t>, Held> held_;  // by identity
};

}  // namespace velk::dashboard
