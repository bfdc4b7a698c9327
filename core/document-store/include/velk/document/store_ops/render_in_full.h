// Everything rendered.db should hold of one document, made from ds.db alone:
// what a root whose render failed is rendered again with.
#pragma once

#include <vector>

#include "velk/base/result.h"
#include "velk/document/errors.h"
#include "velk/document/hash.h"
#include "velk/document/render.h"
#include "velk/document/store.h"

namespace velk::document {

// EraseRendered of `root`, then the temporal history its log gives, entry by
// entry in merge order with each entry's time and writer (as the entries'
// own renders made it: a deletion archives every element, a restore renders
// the row alone), then the archives of a deletion with an ancestor (its
// trash row), then its row when it is live. A root ds.db no longer knows
// (purged) gives the erase alone. Reads ds.db only; the caller holds the
// store's turn, so no other change lands between the reads and the render.
//
// Two differences from the renders the changes made, both where those
// depend on more than ds.db keeps: the row's "luid" is the document row's
// (a local edit renders its writer's), and a document restored with an
// ancestor keeps the history of its own log (the deletion it came back from
// is no longer recorded anywhere).
Result<std::vector<RenderOp>, StoreError> render_in_full_ops(const DocumentStore& store, const Hash& root);

}  // namespace velk::document
