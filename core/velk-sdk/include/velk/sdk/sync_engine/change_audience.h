// Who may hear of a local change: a peer whom the sync server would serve
// one of the changed documents. A peer is told nothing of the documents it
// may not see, of those of this device's other identities, or of a purge.
#pragma once

#include <span>

#include "velk/document/hash.h"
#include "velk/document/store.h"
#include "velk/sdk/peer_address.h"

namespace velk::sdk {

// Whether `peer` may see one of `roots` as pull and discover judge a
// document: stored under the identity the peer linked to and visible to it
// by its share settings, live or in the trash. A document that is gone is
// seen by nobody, and a store that cannot answer shows nothing.
bool peer_sees_any(const document::DocumentStore& store, const PeerAddress& peer,
                   std::span<const document::Hash> roots);

}  // namespace velk::sdk
