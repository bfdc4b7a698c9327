#include "velk/document/store_ops/render_handover.h"

namespace velk::document {

Result<std::monostate, StoreError> run_render_handler(const DocumentStore& store,
                                                      std::vector<RenderOp> ops) {
  if (ops.empty() || !store.render_handler) return std::monostate{};
  auto rendered = store.render_handler->render(ops);
  if (!rendered) return err(StoreError(StoreError::RenderHandler{std::move(rendered).error()}));
  return std::monostate{};
}

}  // namespace velk::document
