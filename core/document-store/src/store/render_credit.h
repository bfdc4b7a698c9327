// What a root whose render lags is owed against its next render
// (RenderCredit), beyond what its pieces free (charge_rendered): what was
// set aside for its render (by its merge, or by the slice of the entry),
// charged ahead when the render fails and is left for later, and settled
// when the render lands. Under the commit turn.
#pragma once

#include <map>

#include "velk/document/document.h"
#include "velk/document/persistence.h"
#include "velk/document/store.h"

namespace velk::document::store_detail {

// The render of `root` failed and is left for later: what `payer` set
// aside for it (its merge's, or its share of the slice's) is charged now
// and added to `credit`, so that no other entry of the payer takes that
// room before the render lands; when ds.db refuses that charge, the room
// is held all the same (hold_for_later).
void prepay(const DocumentStore& store, RenderCredit& credit, const Hash& root, const Bytes& payer);

// The render of `root` has landed: what its credit still holds of a charge
// made ahead is given back, and the credit is dropped, from ds.db too.
void settle(const DocumentStore& store, std::map<Hash, RenderCredit>& credits, const Hash& root);

}  // namespace velk::document::store_detail
