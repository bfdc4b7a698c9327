#include "velk/document/store_ops/render_handover.h"

#include <cassert>
#include <cstdio>
#include <string>
#include <utility>

namespace velk::document {

namespace {

using Handed = Result<std::monostate, StoreError>;

Handed handed(const Hash& root, RenderHandler::Status status) {
  if (status) return std::monostate{};
  std::fprintf(stderr, "[render] %s: %s\n", root.hex().c_str(), status.error().c_str());
  return err(StoreError(StoreError::RenderHandler{std::move(status).error()}));
}

}  // namespace

Handed run_render_handler(const DocumentStore& store, const Hash& root, std::vector<RenderOp> ops) {
  if (ops.empty() || !store.render_handler) return std::monostate{};
  return handed(root, store.render_handler->render(ops));
}

std::vector<Handed> run_render_batch(const DocumentStore& store, std::vector<RootRenders> lists) {
  std::vector<Handed> out(lists.size(), Handed(std::monostate{}));
  if (!store.render_handler) return out;
  std::vector<std::size_t> sent;  // the index in `lists` of each list handed over
  std::vector<std::vector<RenderOp>> batch;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (lists[i].ops.empty()) continue;
    sent.push_back(i);
    batch.push_back(std::move(lists[i].ops));
  }
  if (batch.empty()) return out;
  auto statuses = store.render_handler->render_batch(batch);
  for (std::size_t k = 0; k < sent.size(); ++k) {
    assert(k < statuses.size());
    out[sent[k]] = handed(lists[sent[k]].root, std::move(statuses[k]));
  }
  return out;
}

}  // namespace velk::document
