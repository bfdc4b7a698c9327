// The last step of every store operation that changes documents: handing
// the collected render operations to the store's render handler, once the
// change is committed to ds.db.
#pragma once

#include <variant>
#include <vector>

#include "velk/base/result.h"
#include "velk/document/errors.h"
#include "velk/document/hash.h"
#include "velk/document/render.h"
#include "velk/document/store.h"

namespace velk::document {

// The renders of a change to `root`, applied all or none. An empty list, or
// a store without a handler, succeeds without a call. A handler failure is
// printed with the root ("[render] {root}: {text}") and becomes
// StoreError::RenderHandler; the change stays committed and its rendered
// rows lag until the root's next render.
Result<std::monostate, StoreError> run_render_handler(const DocumentStore& store, const Hash& root,
                                                      std::vector<RenderOp> ops);

// The renders of one committed change within a batch.
struct RootRenders {
  Hash root;
  std::vector<RenderOp> ops;
};

// The renders of a batch of committed changes (the entries of one pulled
// reply) in one RenderHandler::render_batch call, so that they share one
// write of rendered.db. One result per list, each as run_render_handler
// gives it.
std::vector<Result<std::monostate, StoreError>> run_render_batch(const DocumentStore& store,
                                                                 std::vector<RootRenders> lists);

}  // namespace velk::document
