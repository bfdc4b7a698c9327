// The last step of every store operation that changes documents: handing
// the collected render operations to the store's render handler.
#pragma once

#include <variant>
#include <vector>

#include "velk/base/result.h"
#include "velk/document/errors.h"
#include "velk/document/render.h"
#include "velk/document/store.h"

namespace velk::document {

// An empty list, or a store without a handler, succeeds without a call. A
// handler failure becomes StoreError::RenderHandler with its text; nothing
// written before is undone.
Result<std::monostate, StoreError> run_render_handler(const DocumentStore& store,
                                                      std::vector<RenderOp> ops);

}  // namespace velk::document
