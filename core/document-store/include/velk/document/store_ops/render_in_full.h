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
// Where the changes' own renders depended on more than ds.db keeps, the
// result differs from them: the row's "luid" is the document row's (a local
// edit renders its writer's); a document deleted and restored with an
// ancestor has the history and update time of its own log (that deletion is
// recorded nowhere once restored); concurrent entries merged out of order
// each render as their own change, in merge order.
Result<std::vector<RenderOp>, StoreError> render_in_full_ops(const DocumentStore& store, const Hash& root);

}  // namespace velk::document
