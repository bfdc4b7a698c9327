// What a root whose render lags is owed against its next render
// (RenderCredit), beyond what its pieces free (charge_rendered): what its
// merge set aside, charged ahead when its render fails and is left for
// later, and settled when the render lands. Under the commit turn.
#pragma once

#include <map>

#include "velk/document/document.h"
#include "velk/document/persistence.h"
#include "velk/document/store.h"

namespace velk::document::store_detail {

// The render of `root` failed and is left for later: what `payer`'s merge of
// it still sets aside is charged now and added to `credit`, so that no
// other entry of the payer takes that room before the render lands.
void prepay(const DocumentStore& store, RenderCredit& credit, const Hash& root, const Bytes& payer);

// The render of `root` has landed: what its credit still holds of a charge
// made ahead is given back, and the credit is dropped, from ds.db too.
void settle(const DocumentStore& store, std::map<Hash, RenderCredit>& credits, const Hash& root);

}  // namespace velk::document::store_detail
